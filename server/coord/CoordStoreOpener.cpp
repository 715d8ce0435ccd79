/*
 * Turns a configuration into an open store behind the CoordStore interface and decides whether the
 * configured instance may use it. open() picks the backend, fills in that backend's own options
 * and passes its failure code and message on unchanged. checkInstance() reads the instances
 * registered in a store, so it has to run after a successful open().
 */
#include "server/coord/CoordStoreOpener.h"

#include "server/coord/store/postgres/PostgresCoordStore.h"
#include "server/coord/store/sqlite/SqliteCoordStore.h"

CoordResult<std::unique_ptr<CoordStore>> CoordStoreOpener::open(const CoordConfig& config, int connections)
{
    using Result = CoordResult<std::unique_ptr<CoordStore>>;
    if (config.usesPostgres()) {
        PostgresCoordStore::Options options;
        options.conninfo = config.store;
        options.connections = connections;
        CoordResult<std::unique_ptr<PostgresCoordStore>> opened = PostgresCoordStore::open(options);
        if (!opened.ok())
            return Result::failure(opened.code, opened.message);
        return Result::success(std::move(opened.value));
    }
    // `connections` plays no part here: this backend takes only the data folder.
    SqliteCoordStore::Options options;
    options.dataDir = config.dataDir;
    CoordResult<std::unique_ptr<SqliteCoordStore>> opened = SqliteCoordStore::open(options);
    if (!opened.ok())
        return Result::failure(opened.code, opened.message);
    return Result::success(std::move(opened.value));
}

CoordResult<> CoordStoreOpener::checkInstance(CoordStore& store, const CoordConfig& config)
{
    if (config.usesPostgres())
        return CoordResult<>::success({});
    const CoordResult<std::vector<InstanceRecord>> instances = store.listInstances();
    if (!instances.ok())
        return CoordResult<>::from(instances);
    // An empty list passes, so the first instance on a new file is accepted.
    for (const InstanceRecord& instance : instances.value) {
        if (instance.name != config.instance)
            return CoordResult<>::failure(CoordCode::Invalid, kOneInstance);
    }
    return CoordResult<>::success({});
}
