/*
 * Turns calls on one prepared statement into SQLite's C interface: values are bound, step() moves
 * through the rows, and the column readers take from the current row. Results of binding are not
 * reported.
 */
#include "server/coord/store/sqlite/SqliteStatement.h"

#include <sqlite3.h>

SqliteStatement::~SqliteStatement()
{
    sqlite3_finalize(statement_);
}

SqlStatement& SqliteStatement::bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(statement_, index, value);
    return *this;
}

// Null data would bind SQL NULL, so a default string_view is bound as empty text instead.
SqlStatement& SqliteStatement::bind(int index, std::string_view text)
{
    // SQLITE_TRANSIENT: the caller's text may go away before the step.
    sqlite3_bind_text64(statement_, index, text.data() != nullptr ? text.data() : "", text.size(), SQLITE_TRANSIENT,
        SQLITE_UTF8);
    return *this;
}

SqliteStatement::Step SqliteStatement::step()
{
    switch (sqlite3_step(statement_) & 0xff) {
    case SQLITE_ROW: return Step::Row;
    case SQLITE_DONE: return Step::Done;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return Step::Busy;
    default: return Step::Error;
    }
}

std::int64_t SqliteStatement::int64(int column) const
{
    return sqlite3_column_int64(statement_, column);
}

std::string SqliteStatement::text(int column) const
{
    // Read before the byte count, since a conversion to text can change the length. NULL and empty
    // text both come back as an empty string.
    const unsigned char* data = sqlite3_column_text(statement_, column);
    if (data == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

void SqliteStatement::reset() noexcept
{
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}
