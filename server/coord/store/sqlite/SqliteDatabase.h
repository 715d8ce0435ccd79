// SqliteDatabase: one connection to a SQLite file, with statements prepared
// once and kept.
//
// One owner at a time (the store guards each connection with its own lock).
// Statements are found by the address of their SQL text, so callers pass
// texts with static storage (string literals, the compiled-in schema).
#pragma once

#include "server/coord/store/sqlite/SqliteStatement.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

struct sqlite3;

class SqliteDatabase {
public:
    SqliteDatabase() = default;
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Opens an existing file (never creates one) for reading and writing, or
    // reading only. False with `error` holding SQLite's message on failure.
    bool open(const std::string& path, bool readOnly, std::string& error);
    bool isOpen() const noexcept { return db_ != nullptr; }

    // Runs one or more statements without parameters or rows (pragmas,
    // transaction control, the schema). `busy` tells a lock time-out apart.
    bool exec(const char* sql, std::string& error, bool* busy = nullptr);

    // The kept statement of `sql`, reset and without bindings; null with
    // `error` set when it does not prepare.
    SqliteStatement* statement(const char* sql, std::string& error);

    // SQLite's latest message and result code of this connection.
    std::string errorMessage() const;
    int errorCode() const noexcept;
    // Rows changed by the latest statement.
    std::int64_t changes() const noexcept;

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<const char*, std::unique_ptr<SqliteStatement>> statements_;
};
