// PgTestCluster: a throwaway PostgreSQL cluster for the tests and the
// benchmark of the PostgreSQL store, never the distribution's own.
//
// initdb from the highest /usr/lib/postgresql/<n>/bin makes it in a fresh
// mkdtemp folder (user "halvo", trust authentication, no syncs); pg_ctl
// starts it with no TCP port at all: its only socket is in that folder.
// initdb refuses root, so as root the folder is made under /tmp, given to
// the "postgres" user, and both tools run through runuser as that user. The
// destructor stops the server (immediate mode) and removes the folder.
//
// One cluster per test program (shared()), started at its first use and
// ended at the program's exit, also after failed tests; a fresh database per
// test (createDatabase). Without the server binaries the PostgreSQL tests
// are skipped with kMissing, and fail instead under RY_TEST_STRICT=1 (CI):
// RY_PG_CLUSTER_OR_SKIP does both.
//
// Threads: one test thread at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ry::test {

class PgTestCluster {
public:
    static constexpr const char* kMissing =
        "PostgreSQL server binaries not found under /usr/lib/postgresql; install the postgresql package";
    static constexpr const char* kDefaultRoot = "/usr/lib/postgresql";
    static constexpr const char* kUser = "halvo";

    // RY_TEST_STRICT=1: a missing binary fails instead of skipping.
    static bool strict();
    // The highest <root>/<n>/bin holding initdb and pg_ctl; empty without one.
    static std::string findBinaries(const std::string& root = kDefaultRoot);

    // The program's cluster, started at the first call. Null with the reason
    // in `why`; `missing` tells a machine without the binaries from a start
    // that failed.
    static PgTestCluster* shared(std::string& why, bool& missing);
    // A cluster of its own from the binaries under `root`.
    static std::unique_ptr<PgTestCluster> start(const std::string& root, std::string& why, bool& missing);

    ~PgTestCluster();
    PgTestCluster(const PgTestCluster&) = delete;
    PgTestCluster& operator=(const PgTestCluster&) = delete;

    // The cluster's folder, which also holds its socket.
    const std::string& folder() const { return folder_; }
    // The store's connection string for `database`.
    std::string uri(const std::string& database) const;
    // A new empty database: its name, empty with the reason in `why`.
    std::string createDatabase(std::string& why);
    // The first column of the first row of `sql` on `database` (a text of
    // the test, never from outside); false with the reason.
    bool query(const std::string& database, const std::string& sql, std::string& value, std::string& why) const;

    // pg_ctl stop -m immediate, and the start again; the data stays.
    bool stopImmediately(std::string& why);
    bool startAgain(std::string& why);
    bool running() const { return running_; }

private:
    PgTestCluster(std::string binaries, std::string folder, bool asPostgresUser);
    bool tool_(const std::string& name, const std::vector<std::string>& arguments, int timeoutMs,
        std::string& why) const;

    const std::string binaries_;
    const std::string folder_;
    const bool asPostgresUser_;
    bool running_ = false;
    int databases_ = 0;
};

}  // namespace ry::test

#define RY_PG_CLUSTER_OR_SKIP(cluster)                                                \
    std::string cluster##Why_;                                                        \
    bool cluster##Missing_ = false;                                                   \
    ::ry::test::PgTestCluster* cluster =                                              \
        ::ry::test::PgTestCluster::shared(cluster##Why_, cluster##Missing_);          \
    if (cluster == nullptr) {                                                         \
        if (!cluster##Missing_ || ::ry::test::PgTestCluster::strict())                \
            FAIL() << cluster##Why_;                                                  \
        GTEST_SKIP() << cluster##Why_;                                                \
    }
