/*
 * Holds one statement's translated text, its bound parameters and its latest result. Parameters
 * are kept as text beside their type, takeResult_() stores what an execution returned, and the
 * column readers work on the current row. reset() clears parameters and result together.
 */
#include "server/coord/store/postgres/PgStatement.h"

#include <libpq-fe.h>

#include <charconv>

// Turns ?1 into $1 outside quotes only: "a = ?1 AND b = '?2'" becomes "a = $1 AND b = '?2'".
std::string PgStatement::serverText(const char* sql)
{
    std::string out;
    char quote = 0;
    for (const char* p = sql; *p != '\0'; ++p) {
        const char c = *p;
        if (quote != 0) {
            // A doubled quote inside a literal reads as two ends and starts.
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?' && p[1] >= '0' && p[1] <= '9') {
            // Only the question mark is replaced; the digits are copied by the next passes, so ?12
            // becomes $12.
            out += '$';
            continue;
        }
        out += c;
    }
    return out;
}

PgStatement::~PgStatement()
{
    reset();
}

void PgStatement::setParameter_(int index, unsigned type, std::string value)
{
    if (index < 1)
        return;
    // The first bind after an execution drops the old result and all old parameters, so each one
    // must be bound again.
    if (executed_)
        reset();
    const auto slot = static_cast<std::size_t>(index);
    // Binding 3 first creates slots 1 and 2 as empty texts until they are bound.
    if (values_.size() < slot) {
        values_.resize(slot);
        types_.resize(slot, kText);
    }
    values_[slot - 1] = std::move(value);
    types_[slot - 1] = type;
}

SqlStatement& PgStatement::bind(int index, std::int64_t value)
{
    setParameter_(index, kInt8, std::to_string(value));
    return *this;
}

SqlStatement& PgStatement::bind(int index, std::string_view text)
{
    setParameter_(index, kText, std::string(text));
    return *this;
}

std::string PgStatement::signature_() const
{
    std::string out;
    for (unsigned type : types_)
        out += type == kInt8 ? 'i' : 't';
    return out;
}

void PgStatement::takeResult_(pg_result* result, std::int64_t changed)
{
    if (result_ != nullptr)
        PQclear(result_);
    // Ownership passes to this statement. Row -1 stands before the first row, where the column
    // readers answer 0 or an empty text.
    result_ = result;
    executed_ = true;
    row_ = -1;
    changed_ = changed;
}

int PgStatement::rowCount_() const
{
    return result_ != nullptr ? PQntuples(result_) : 0;
}

std::int64_t PgStatement::int64(int column) const
{
    if (result_ == nullptr || row_ < 0 || row_ >= PQntuples(result_) || column >= PQnfields(result_) ||
        PQgetisnull(result_, row_, column))
        return 0;
    const char* value = PQgetvalue(result_, row_, column);
    const int length = PQgetlength(result_, row_, column);
    // PostgreSQL sends booleans in text form as t or f; no integer is written so.
    if (length == 1 && (value[0] == 't' || value[0] == 'f'))
        return value[0] == 't' ? 1 : 0;
    // Stays 0 when the text does not start with a number or the number does not fit.
    std::int64_t number = 0;
    (void)std::from_chars(value, value + length, number);
    return number;
}

std::string PgStatement::text(int column) const
{
    if (result_ == nullptr || row_ < 0 || row_ >= PQntuples(result_) || column >= PQnfields(result_) ||
        PQgetisnull(result_, row_, column))
        return {};
    return std::string(PQgetvalue(result_, row_, column), static_cast<std::size_t>(PQgetlength(result_, row_, column)));
}

void PgStatement::reset() noexcept
{
    if (result_ != nullptr)
        PQclear(result_);
    result_ = nullptr;
    executed_ = false;
    row_ = -1;
    changed_ = 0;
    values_.clear();
    types_.clear();
}
