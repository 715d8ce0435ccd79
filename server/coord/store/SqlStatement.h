// SqlStatement: one prepared statement of a database engine, as the shared
// queries of SqlCoordStore see it: parameters bound apart from the SQL text
// (never pasted into it), numbered from 1; columns read from 0 on the
// current row.
//
// Owned by its engine's connection and used by one caller at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class SqlStatement {
public:
    virtual ~SqlStatement() = default;

    virtual SqlStatement& bind(int index, std::int64_t value) = 0;
    virtual SqlStatement& bind(int index, std::string_view text) = 0;
    SqlStatement& bind(int index, bool value) { return bind(index, std::int64_t(value ? 1 : 0)); }
    SqlStatement& bind(int index, int value) { return bind(index, std::int64_t(value)); }
    SqlStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    SqlStatement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }

    // A boolean column reads as 1 or 0 in both engines.
    virtual std::int64_t int64(int column) const = 0;
    bool boolean(int column) const { return int64(column) != 0; }
    virtual std::string text(int column) const = 0;
};
