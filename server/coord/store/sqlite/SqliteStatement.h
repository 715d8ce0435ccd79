// SqliteStatement: one prepared statement of a SqliteDatabase, with bound
// parameters only (no text is ever pasted into SQL).
//
// Owned by its database and used under the database's owner's lock; one
// caller at a time. Parameters are numbered from 1, columns from 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3_stmt;

class SqliteStatement {
public:
    enum class Step { Row, Done, Busy, Error };

    explicit SqliteStatement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, bool value) { return bind(index, std::int64_t(value ? 1 : 0)); }
    SqliteStatement& bind(int index, int value) { return bind(index, std::int64_t(value)); }
    SqliteStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    SqliteStatement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }

    // The next row; Busy when the database stayed locked past its time-out.
    Step step();

    std::int64_t int64(int column) const;
    bool boolean(int column) const { return int64(column) != 0; }
    std::string text(int column) const;

    // Ready for the next use: reset, bindings cleared.
    void reset() noexcept;

private:
    sqlite3_stmt* statement_;
};
