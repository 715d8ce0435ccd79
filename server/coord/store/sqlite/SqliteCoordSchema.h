// SqliteCoordSchema: the numbered migrations of the coordination store's
// SQLite file, compiled into the program.
//
// Each migration is a list of single statements run in one transaction
// together with its schema_version row, so a failing step leaves the
// earlier schema and names itself. The file is marked with an application
// id, which tells our files from other programs' SQLite files.
#pragma once

#include <cstdint>
#include <vector>

struct SqliteMigration {
    int version = 0;
    std::vector<const char*> steps;
};

class SqliteCoordSchema {
public:
    // "HCS1": written into the file header by the first migration.
    static constexpr std::int32_t kApplicationId = 0x48435331;

    // In ascending version order, from 1.
    static const std::vector<SqliteMigration>& migrations();
};
