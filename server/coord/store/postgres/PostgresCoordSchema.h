// PostgresCoordSchema: the numbered migrations of the coordination store in
// a PostgreSQL database, with the same version numbers as the SQLite set.
//
// Each migration runs in one transaction together with its schema_version
// row, under an advisory lock, so two instances starting at once migrate
// once. The lock keys of the store live here too, so no two uses collide.
#pragma once

#include <cstdint>
#include <vector>

struct PostgresMigration {
    int version = 0;
    std::vector<const char*> steps;
};

class PostgresCoordSchema {
public:
    // Advisory lock keys ("HCS" and a number).
    static constexpr std::int64_t kMigrationLock = 0x48435301;
    static constexpr std::int64_t kChangeFeedLock = 0x48435302;
    // The channel the writers notify and the feed's listener hears.
    static constexpr const char* kChannel = "halvo_changes";

    // In ascending version order, from 1.
    static const std::vector<PostgresMigration>& migrations();
};
