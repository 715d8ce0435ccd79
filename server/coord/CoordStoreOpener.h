// CoordStoreOpener: the store the configuration names, opened and migrated,
// for the service and the admin command alike.
//
// "sqlite" opens the file in the data folder; a PostgreSQL connection string
// connects with `connections` idle connections kept. The service also
// checks its instance against the store: a SQLite store serves one
// instance, so a second instance name on it is refused.
#pragma once

#include "server/coord/CoordConfig.h"
#include "server/coord/store/CoordStore.h"

#include <memory>

class CoordStoreOpener {
public:
    static constexpr const char* kOneInstance = "a SQLite store serves one instance; use PostgreSQL for more";

    static CoordResult<std::unique_ptr<CoordStore>> open(const CoordConfig& config, int connections);
    // Refuses `config.instance` on a SQLite store that already registered
    // another instance.
    static CoordResult<> checkInstance(CoordStore& store, const CoordConfig& config);
};
