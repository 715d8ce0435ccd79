// PgStatement: one statement of a PgConnection with its bound parameters and,
// once run, its whole result (libpq hands a result over at once).
//
// Parameters are always sent apart from the SQL text, typed (bigint or text)
// as they were bound; the connection prepares the text once per parameter
// types. Parameters are numbered from 1, columns from 0, as in the SQLite
// engine, and the shared texts write them ?1, ?2 ... (serverText turns them
// into the server's $1, $2 ...).
//
// Owned by its connection and used by one caller at a time.
#pragma once

#include "server/coord/store/SqlStatement.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct pg_result;

class PgStatement final : public SqlStatement {
public:
    explicit PgStatement(std::string sql) : sql_(std::move(sql)) {}
    ~PgStatement() override;
    PgStatement(const PgStatement&) = delete;
    PgStatement& operator=(const PgStatement&) = delete;

    // `sql` with every ?<digits> outside quotes as $<digits>; a text that
    // already numbers its parameters the server's way stays as it is.
    static std::string serverText(const char* sql);

    using SqlStatement::bind;
    SqlStatement& bind(int index, std::int64_t value) override;
    SqlStatement& bind(int index, std::string_view text) override;

    // The current row's columns; a boolean column reads as 1 or 0.
    std::int64_t int64(int column) const override;
    std::string text(int column) const override;

    // Ready for the next use: result dropped, bindings cleared.
    void reset() noexcept;

private:
    friend class PgConnection;
    friend class PgTransaction;

    // Parameter type numbers as the server knows them.
    static constexpr unsigned kInt8 = 20;
    static constexpr unsigned kText = 25;

    void setParameter_(int index, unsigned type, std::string value);
    // "i" and "t" per parameter: the key of the prepared form.
    std::string signature_() const;
    void takeResult_(pg_result* result, std::int64_t changed);
    int rowCount_() const;

    const std::string sql_;
    std::vector<std::string> values_;
    std::vector<unsigned> types_;
    pg_result* result_ = nullptr;
    bool executed_ = false;
    int row_ = -1;
    std::int64_t changed_ = 0;
};
