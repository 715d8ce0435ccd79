/*
 * Runs a private PostgreSQL server through its command-line tools and queries it through libpq
 * over the server's own Unix socket. A start picks the binaries, makes the folder, lets initdb
 * fill it and then has pg_ctl bring the server up; each step hands its reason back in `why` when
 * it fails. The folder path ties the parts together: data, log and socket sit under it, and the
 * connection string points at it. The running flag follows the last successful start or stop and
 * tells the destructor whether a server must be stopped before the folder goes.
 */
#include "support/pg/PgTestCluster.h"

#include "core/platform/proc/CommandRunner.h"

#include <libpq-fe.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ry::test {

namespace {

bool executable(const std::string& path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

// Only the exact text "1" counts; unset, empty or "true" leave it off.
bool PgTestCluster::strict()
{
    const char* value = std::getenv("RY_TEST_STRICT");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string PgTestCluster::findBinaries(const std::string& root)
{
    std::error_code ec;
    int best = -1;
    std::string found;
    // With the error code overload, a root that does not exist gives an empty loop instead of an
    // exception, so the result stays empty and start() reports the binaries as missing.
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const std::string bin = entry.path().string() + "/bin";
        const int version = std::atoi(name.c_str());
        // Versions compare as numbers: with 9 and 16 installed, 16 wins, while as text "9" would
        // sort last. A higher version lacking either tool is passed over for a lower complete one.
        if (version > best && executable(bin + "/initdb") && executable(bin + "/pg_ctl")) {
            best = version;
            found = bin;
        }
    }
    return found;
}

// The static is initialised once, so a failed start is remembered too: later calls get the same
// null, reason and flag without another try.
PgTestCluster* PgTestCluster::shared(std::string& why, bool& missing)
{
    static std::string reason;
    static bool absent = false;
    static std::unique_ptr<PgTestCluster> cluster = [] { return start(kDefaultRoot, reason, absent); }();
    why = reason;
    missing = absent;
    return cluster.get();
}

PgTestCluster::PgTestCluster(std::string binaries, std::string folder, bool asPostgresUser)
    : binaries_(std::move(binaries)), folder_(std::move(folder)), asPostgresUser_(asPostgresUser)
{
}

std::unique_ptr<PgTestCluster> PgTestCluster::start(const std::string& root, std::string& why, bool& missing)
{
    missing = false;
    const std::string binaries = findBinaries(root);
    if (binaries.empty()) {
        missing = true;
        why = kMissing;
        return nullptr;
    }
    const bool asRoot = ::geteuid() == 0;
    // initdb refuses root: the cluster then belongs to "postgres", in a
    // folder under /tmp that user can reach.
    std::string pattern = (asRoot ? std::string("/tmp") : std::filesystem::temp_directory_path().string()) + "/ry_pg_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so from here on `pattern` is the real path of the
    // folder.
    if (::mkdtemp(pattern.data()) == nullptr) {
        why = "mkdtemp failed for " + pattern;
        return nullptr;
    }
    // Built before the remaining steps so that each early return below runs the destructor, which
    // removes the folder; no stop is tried, as running_ is still false.
    std::unique_ptr<PgTestCluster> cluster(new PgTestCluster(binaries, pattern, asRoot));
    if (asRoot) {
        const passwd* user = ::getpwnam("postgres");
        // mkdtemp gives its folder to the caller alone (mode 0700), so without the new owner the
        // postgres user could not enter it.
        if (user == nullptr || ::chown(pattern.c_str(), user->pw_uid, user->pw_gid) != 0) {
            why = "no postgres user to own " + pattern + " (initdb refuses root)";
            return nullptr;
        }
    }
    const std::string data = pattern + "/data";
    if (!cluster->tool_("initdb", {"-D", data, "-U", kUser, "--auth=trust", "--no-sync", "-E", "UTF8"}, 120000, why))
        return nullptr;
    if (!cluster->startAgain(why))
        return nullptr;
    return cluster;
}

PgTestCluster::~PgTestCluster()
{
    std::string ignored;
    if (running_)
        (void)stopImmediately(ignored);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
}

bool PgTestCluster::tool_(const std::string& name, const std::vector<std::string>& arguments, int timeoutMs,
    std::string& why) const
{
    std::vector<std::string> command;
    std::string program;
    if (asPostgresUser_) {
        program = "/usr/sbin/runuser";
        command = {"-u", "postgres", "--"};
    } else {
        // The runner only starts programs of the system folders.
        program = "/usr/bin/env";
    }
    // As root the run becomes "runuser -u postgres -- <binaries>/initdb -D ..."; the "--" keeps
    // runuser from reading the tool's options as its own.
    command.push_back(binaries_ + "/" + name);
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ry::plat::proc::CommandResult result = ry::plat::proc::CommandRunner::host().run(program, command, timeoutMs);
    if (result.succeeded())
        return true;
    why = name + " failed (" + std::to_string(result.exitCode) + (result.timedOut ? ", timed out" : "") +
        "): " + trimmed(result.output);
    return false;
}

bool PgTestCluster::startAgain(std::string& why)
{
    // No TCP listener at all; the socket lives in the cluster's folder.
    const std::string options = "-c listen_addresses='' -k " + folder_ + " -c fsync=off -c max_connections=200";
    // pg_ctl waits up to 60 s for the server; the runner's 90 s is longer, so pg_ctl can report
    // its own time-out first.
    if (!tool_("pg_ctl", {"-w", "-t", "60", "-D", folder_ + "/data", "-l", folder_ + "/server.log", "-o", options,
            "start"}, 90000, why))
        return false;
    running_ = true;
    return true;
}

// Immediate mode skips the shutdown checkpoint, so the next start goes through crash recovery. A
// failed stop leaves running_ set, and the destructor tries again.
bool PgTestCluster::stopImmediately(std::string& why)
{
    if (!tool_("pg_ctl", {"-w", "-t", "60", "-D", folder_ + "/data", "-m", "immediate", "stop"}, 90000, why))
        return false;
    running_ = false;
    return true;
}

std::string PgTestCluster::uri(const std::string& database) const
{
    return std::string("postgresql://") + kUser + "@/" + database + "?host=" + folder_;
}

bool PgTestCluster::query(const std::string& database, const std::string& sql, std::string& value,
    std::string& why) const
{
    PGconn* conn = PQconnectdb(uri(database).c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        why = trimmed(PQerrorMessage(conn));
        // A failed connection still owns its object, and the message belongs to it, so the text is
        // copied out before this call.
        PQfinish(conn);
        return false;
    }
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    const bool ok = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
    // A statement without rows clears `value`, an SQL NULL also reads as empty, and a failure
    // leaves `value` as it was.
    if (!ok)
        why = trimmed(PQresultErrorMessage(result));
    else if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0)
        value = PQgetvalue(result, 0, 0);
    else
        value.clear();
    PQclear(result);
    PQfinish(conn);
    return ok;
}

// Process 4242 gets t4242_1, then t4242_2; a failed creation uses up its number too. The statement
// runs in the "postgres" database, which initdb creates.
std::string PgTestCluster::createDatabase(std::string& why)
{
    // The name is ours: a counter, never a text from outside.
    const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
    std::string ignored;
    if (!query("postgres", "CREATE DATABASE " + name, ignored, why))
        return {};
    return name;
}

}  // namespace ry::test
