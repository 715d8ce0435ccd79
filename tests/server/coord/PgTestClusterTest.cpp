/*
 * Drives one throwaway PostgreSQL cluster through its life: start, queries over the Unix socket,
 * an immediate stop, a restart and removal of its folder. A second test points the same search at
 * a root without server programs and checks how the lack is reported.
 */
#include "support/pg/PgTestCluster.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using ry::test::PgTestCluster;

TEST(PgTestClusterTest, StartsAnswersStopsAndLeavesNothing)
{
    std::string why;
    bool missing = false;
    std::unique_ptr<PgTestCluster> cluster = PgTestCluster::start(PgTestCluster::kDefaultRoot, why, missing);
    // Only missing binaries outside strict mode skip; a cluster that fails to start for another
    // reason falls through to the assertion below.
    if (!cluster && missing && !PgTestCluster::strict())
        GTEST_SKIP() << why;
    ASSERT_NE(cluster, nullptr) << why;
    const std::string folder = cluster->folder();
    // Only the Unix socket: no TCP port was opened.
    std::string value;
    ASSERT_TRUE(cluster->query("postgres", "SHOW listen_addresses", value, why)) << why;
    EXPECT_EQ(value, "");
    const std::string database = cluster->createDatabase(why);
    ASSERT_FALSE(database.empty()) << why;
    ASSERT_TRUE(cluster->query(database, "SELECT current_user || ' ' || current_database()", value, why)) << why;
    EXPECT_EQ(value, std::string(PgTestCluster::kUser) + " " + database);
    EXPECT_TRUE(std::filesystem::exists(folder + "/.s.PGSQL.5432"));

    ASSERT_TRUE(cluster->stopImmediately(why)) << why;
    // The handle outlives the server: a query now answers false, and startAgain below brings the
    // same database back.
    EXPECT_FALSE(cluster->query(database, "SELECT 1", value, why));
    ASSERT_TRUE(cluster->startAgain(why)) << why;
    ASSERT_TRUE(cluster->query(database, "SELECT 41 + 1", value, why)) << why;
    EXPECT_EQ(value, "42");

    // The folder name was copied earlier because the object is gone when its removal is checked.
    cluster.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// Without the server binaries the tests skip, naming the package; under
// RY_TEST_STRICT=1 the same condition fails them (RY_PG_CLUSTER_OR_SKIP).
TEST(PgTestClusterTest, MissingBinariesNameThePackage)
{
    ry::test::TempDir empty;
    // A version folder with an empty bin makes the search fail on the programs, not on the folder
    // layout.
    std::filesystem::create_directories(empty.path() + "/15/bin");
    EXPECT_EQ(PgTestCluster::findBinaries(empty.path()), "");
    std::string why;
    bool missing = false;
    EXPECT_EQ(PgTestCluster::start(empty.path(), why, missing), nullptr);
    EXPECT_TRUE(missing);
    EXPECT_EQ(why, "PostgreSQL server binaries not found under /usr/lib/postgresql; install the postgresql package");
}
