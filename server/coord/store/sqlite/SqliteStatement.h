// SqliteStatement: one prepared statement of a SqliteDatabase, with bound
// parameters only (no text is ever pasted into SQL).
//
// Owned by its database and used under the database's owner's lock; one
// caller at a time. Parameters are numbered from 1, columns from 0.
#pragma once

#include "server/coord/store/SqlStatement.h"

#include <cstdint>
#include <string>
#include <string_view>

struct sqlite3_stmt;

class SqliteStatement final : public SqlStatement {
public:
    enum class Step { Row, Done, Busy, Error };

    explicit SqliteStatement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
    ~SqliteStatement() override;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    using SqlStatement::bind;
    SqlStatement& bind(int index, std::int64_t value) override;
    SqlStatement& bind(int index, std::string_view text) override;

    // The next row; Busy when the database stayed locked past its time-out.
    Step step();

    std::int64_t int64(int column) const override;
    std::string text(int column) const override;

    // Ready for the next use: reset, bindings cleared.
    void reset() noexcept;

private:
    sqlite3_stmt* statement_;
};
