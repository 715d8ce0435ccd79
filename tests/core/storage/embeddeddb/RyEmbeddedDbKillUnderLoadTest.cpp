// The store killed under a concurrent write load: rounds of a child
// (ry_embeddeddb_load_child, started with fork and exec) writing to one
// folder, each ended by SIGKILL or by a power cut at a seeded moment, after
// which every key must hold the last version the child acknowledged or the
// one it had in flight. RY_EMBEDDEDDB_KILL_ROUNDS sets the rounds (20, or 6
// under the sanitizers), RY_EMBEDDEDDB_KILL_SEED the seed (else a fresh one,
// printed first so that a failing run can be repeated).
#include "CrashTestSupport.h"
#include "LoadModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <random>

using namespace loadmodel;

namespace {

using State = std::optional<std::string>;

// Unset and empty variables both give the fallback. Other text is read as a decimal number, so an
// explicit 0 is kept as 0 and not replaced by the fallback.
std::uint64_t settingFromEnvironment(const char* name, std::uint64_t fallback)
{
    const char* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    return std::strtoull(text, nullptr, 10);
}

// A child of one round and the lines it writes to descriptor 3.
class LoadChild {
public:
    LoadChild(const std::string& folder, std::uint64_t seed, std::uint32_t round)
    {
        int fds[2] = {-1, -1};
        // Close-on-exec keeps the pipe's own two descriptors out of the started program. The copy
        // that dup2 makes at descriptor 3 doesn't inherit the flag, so it survives the exec as the
        // child's way to report.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        // Both texts are built before the fork, so that the child has no memory to allocate
        // between fork and exec, where a lock held by another thread of the parent would stay
        // locked for good.
        const std::string seedText = std::to_string(seed);
        const std::string roundText = std::to_string(round);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 3);
            execl(RY_EMBEDDEDDB_LOAD_CHILD_PATH, RY_EMBEDDEDDB_LOAD_CHILD_PATH, folder.c_str(), seedText.c_str(),
                  roundText.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
            // copied from the parent. The status 127 then fails runRound's check, which accepts a
            // SIGKILL or, for a power cut, status 0.
            _exit(127);
        }
        // The parent must drop its write end: while it stays open, read never reports the end of
        // the pipe and readLine could only stop at its limit.
        close(fds[1]);
        in_ = fds[0];
    }
    ~LoadChild()
    {
        // A failed assertion can leave runRound with the child still running. The reaped_ test
        // matters because a reaped pid may already belong to another process.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        if (in_ >= 0)
            close(in_);
    }
    bool started() const { return pid_ > 0 && in_ >= 0; }

    // The next line, or nothing at the end of the pipe or once `limit`
    // passed without one (timedOut tells which).
    std::optional<std::string> readLine(std::chrono::steady_clock::time_point limit)
    {
        for (;;) {
            // Buffered lines are handed out before the end and the limit are looked at, so what
            // the child wrote before its kill is still delivered. A last line without its newline
            // is dropped: with "A 5 1\nA 6" pending at the end of the pipe, only "A 5 1" is
            // returned.
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            if (ended_)
                return std::nullopt;
            // The rest is cut to whole milliseconds, so less than one millisecond left already
            // counts as timed out.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedOut_ = true;
                return std::nullopt;
            }
            pollfd fd{in_, POLLIN, 0};
            const int ready = poll(&fd, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            // A poll that ran out or failed isn't judged here; the next turn computes the time
            // left again and sets timedOut_ once none remains.
            if (ready <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = read(in_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // A read error other than an interruption is treated like the end of the pipe.
            if (n <= 0)
                ended_ = true;
            else
                pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    bool timedOut() const { return timedOut_; }
    void kill() { ::kill(pid_, SIGKILL); }
    // The wait status; the pipe reached its end first, so the child is gone
    // or going.
    int reap()
    {
        // The child can be waited for only once, so the status is stored and a second call, such
        // as one from the destructor, does not wait again.
        if (!reaped_) {
            while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    std::string pending_;
    bool ended_ = false;
    bool timedOut_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

// The state of one key after version `version` of `round`.
State stateAfter(std::uint64_t seed, std::uint32_t round, std::uint32_t key, std::uint32_t version)
{
    // A removal yields the empty state, which compares equal to a key the scan didn't find.
    // Versions count from 1 within a round; for a key with no acknowledged write, checkRound uses
    // states_ instead.
    if (isRemove(version))
        return std::nullopt;
    return valueOf(seed, round, key, version);
}

std::string describeState(const State& state)
{
    if (!state)
        return "absent";
    Origin origin;
    if (!originOf(*state, origin))
        return "a value of " + std::to_string(state->size()) + " bytes";
    return "round " + std::to_string(origin.round) + " version " + std::to_string(origin.version) + " of key " +
           std::to_string(origin.key);
}

// What each kind of round and kill point reached, for the summary line.
struct Tally {
    // Rounds are counted here by kind name and below by the work under way. One round adds one
    // kind but may add several kill points, so the second set of counts can sum to more than the
    // rounds.
    std::map<std::string, int> kinds;
    std::map<std::string, int> killPoints;
    std::uint64_t acknowledged = 0;
    // Keys found in neither of the two states that checkRound accepts.
    int lost = 0;
};

const char* kindName(RoundKind kind)
{
    switch (kind) {
    case RoundKind::KillBeforeReady:
        return "before-ready";
    case RoundKind::PowerCut:
        return "power-cut";
    case RoundKind::KillUnsynced:
        return "unsynced";
    case RoundKind::KillSynced:
        return "synced";
    }
    return "?";
}

// The work under way at the end of a round, from the child's last two
// statistics lines: a counter that advanced, or files of that kind touched.
void tallyKillPoint(Tally& tally, bool ready, const std::vector<std::string>& last, const std::vector<std::string>& before)
{
    if (!ready) {
        ++tally.killPoints["open"];
        return;
    }
    // The line is split at spaces into seven words: words 2 to 5 are compared with the line
    // before, and word 6 names the files touched. A round that ended before any such line counts
    // as "writes only".
    if (last.size() != 7) {
        ++tally.killPoints["writes only"];
        return;
    }
    // The counters are compared as text. Without a complete earlier line nothing counts as
    // advanced, and the names in the last word decide alone.
    const auto advanced = [&](std::size_t field) { return before.size() == 7 && last[field] != before[field]; };
    const std::string& work = last[6];
    const bool l0 = work.find("L0") != std::string::npos;
    const bool l1 = work.find("L1") != std::string::npos;
    const bool blob = work.find("BLOB") != std::string::npos;
    bool any = false;
    const auto mark = [&](const char* name, bool hit) {
        if (hit) {
            ++tally.killPoints[name];
            any = true;
        }
    };
    mark("flush", l0 || advanced(2));
    // An "L1" file alone is ambiguous, so it counts as a compaction only if neither the merge nor
    // the collection counter moved. If word 4 goes from 3 to 4 and the work names just "L1", only
    // "level-1 merge" is marked.
    mark("compaction", advanced(3) || (l1 && !advanced(4) && !advanced(5)));
    mark("level-1 merge", advanced(4));
    // A "BLOB" file seen together with an "L0" file is put down to the flush, not to a collection.
    mark("collection", advanced(5) || (blob && !l0));
    if (!any)
        ++tally.killPoints["writes only"];
}

std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The folder and states_ live through all rounds of the test: each child continues on the store
// the previous one left, and each check starts from the state the previous check found.
class RyEmbeddedDbKillUnderLoadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Kept small for the suite's CPU budget (CI runs it in both builds
        // on two cores); run_kill_under_load.sh runs a thousand.
#ifdef RY_SANITIZE
        const std::uint64_t defaultRounds = 6;
#else
        const std::uint64_t defaultRounds = 20;
#endif
        rounds_ = static_cast<std::uint32_t>(settingFromEnvironment("RY_EMBEDDEDDB_KILL_ROUNDS", defaultRounds));
        seed_ = settingFromEnvironment("RY_EMBEDDEDDB_KILL_SEED", std::random_device()() % 1000000000);
        std::printf("kill-under-load seed %llu rounds %u\n", static_cast<unsigned long long>(seed_), rounds_);
        // Flushed at once, so that the seed is on record even if this process dies or hangs in a
        // later round.
        std::fflush(stdout);
        RecordProperty("seed", std::to_string(seed_));
        folder_ = tempFolder_.path() + "/db";
        // No store exists yet, so every key starts out absent.
        states_.assign(kKeys, std::nullopt);
    }

    std::string where(std::uint32_t round) const
    {
        return "round " + std::to_string(round) + " (" + kindName(kindOf(seed_, round)) + ", seed " +
               std::to_string(seed_) + ")";
    }

    // One round: the child started, ended at its seeded point, reaped; the
    // acknowledged versions in `acked`.
    void runRound(std::uint32_t round, std::vector<std::uint32_t>& acked, bool& ready)
    {
        // The kind and the kill points below are computed from the seed and the round alone, and
        // the child gets the same two numbers, so both sides agree on the plan without exchanging
        // it.
        const RoundKind kind = kindOf(seed_, round);
        LoadChild child(folder_, seed_, round);
        ASSERT_TRUE(child.started()) << where(round) << ": the child could not be started";
        const std::uint32_t ackLimit = acknowledgementsBeforeEnd(seed_, round);
        const std::uint32_t openSteps = openStepsBeforeKill(seed_, round);
        std::uint32_t acks = 0;
        std::uint32_t stepsSeen = 0;
        bool killed = false;
        bool opening = false;
        std::string failure;
        std::vector<std::string> lastStatistics;
        std::vector<std::string> statisticsBefore;
        // Reaching the kill point is bounded loosely; the end after the kill
        // within 10 s.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // The kill doesn't end the reading loop: acknowledgements already in the pipe must still
        // be counted. If three more for one key were ignored, the store would be three versions
        // ahead of acked and checkRound would report a loss. The limit restarts at 10 s for this
        // remainder.
        const auto killNow = [&] {
            child.kill();
            killed = true;
            limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        };
        for (;;) {
            const std::optional<std::string> line = child.readLine(limit);
            if (!line)
                break;
            if (line->empty())
                continue;
            // The first letter gives the kind of line: O when the open begins, P for a step within
            // it, R when the store is ready, A for an acknowledged write, S for statistics, F and
            // E for a failure.
            switch ((*line)[0]) {
            case 'O':
                opening = true;
                if (!killed && kind == RoundKind::KillBeforeReady && openSteps == 0)
                    killNow();
                break;
            case 'P':
                // Steps are counted only in rounds to be killed before ready. With openSteps at 3
                // the third P line triggers the kill; 0 can't match here, since the count is at
                // least 1, and is handled at the O line.
                if (!killed && kind == RoundKind::KillBeforeReady && ++stepsSeen == openSteps)
                    killNow();
                break;
            case 'R':
                ready = true;
                // An open that takes fewer steps than openSteps is killed here at the latest.
                if (!killed && kind == RoundKind::KillBeforeReady)
                    killNow();
                break;
            case 'A': {
                const std::vector<std::string> words = wordsOf(*line);
                if (words.size() != 3) {
                    failure = "a malformed line: " + *line;
                    break;
                }
                const unsigned long key = std::stoul(words[1]);
                const unsigned long version = std::stoul(words[2]);
                // Each key's acknowledgements must run 1, 2, 3 without a gap: with acked[key] at 2
                // only version 3 is accepted. The range test comes first because it guards the
                // index into acked.
                if (key >= kKeys || version != acked[key] + 1) {
                    failure = "an acknowledgement out of order: " + *line;
                    break;
                }
                acked[key] = static_cast<std::uint32_t>(version);
                ++acks;
                // A power-cut round is left out because that child ends by itself, and a
                // before-ready round because its kill comes from the O, P or R line.
                if (!killed && kind != RoundKind::PowerCut && kind != RoundKind::KillBeforeReady && acks >= ackLimit)
                    killNow();
                break;
            }
            case 'S':
                statisticsBefore = std::move(lastStatistics);
                lastStatistics = wordsOf(*line);
                break;
            case 'F':
            case 'E':
                failure = *line;
                break;
            default:
                failure = "an unknown line: " + *line;
            }
        }
        // A child that ran into the limit may still be alive, so it is killed before reap, which
        // would otherwise wait without bound.
        const bool hung = child.timedOut();
        if (hung)
            child.kill();
        const int status = child.reap();
        ASSERT_FALSE(hung) << where(round)
                           << (killed ? ": the child did not end within 10 s of the SIGKILL"
                                      : ": the child reached neither its kill point nor its end within 120 s");
        ASSERT_TRUE(failure.empty()) << where(round) << ": the child wrote " << failure;
        // A power-cut child must exit by itself with status 0. Any other must have died of SIGKILL
        // after this side sent it; `killed` rules out a death before the kill point, even one by
        // the same signal.
        if (kind == RoundKind::PowerCut)
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << where(round) << ": the child did not end after its power cut, status " << status;
        else
            ASSERT_TRUE(killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << where(round) << ": the child ended before its kill, status " << status << (opening ? "" : ", never opened");
        ++tally_.kinds[kindName(kind)];
        tally_.acknowledged += acks;
        tallyKillPoint(tally_, ready, lastStatistics, statisticsBefore);
    }

    // Every key's state against the round's acknowledgements; the states
    // become the next round's starting point.
    // With `keepContents`, the read-only view in the inspector's form goes
    // to contents_.
    void checkRound(std::uint32_t round, const std::vector<std::uint32_t>& acked, bool ready, bool keepContents)
    {
        // A child killed in the very first open, before its first commit,
        // leaves no store yet: a read-only open has nothing to read then,
        // and nothing may have been acknowledged.
        if (!std::filesystem::exists(folder_ + "/CURRENT")) {
            // Both must be empty: writes acknowledged in this round, and keys carried over from
            // earlier rounds.
            for (std::uint32_t k = 0; k < kKeys; ++k)
                ASSERT_TRUE(acked[k] == 0 && !states_[k]) << where(round) << ": no store after acknowledged writes";
            // Returning here leaves contents_ unfilled, and checkWritableOpen compares with it
            // next, so a round that needs the contents must have a store.
            ASSERT_FALSE(keepContents) << where(round) << ": no store after " << round + 1 << " rounds";
            return;
        }
        RyEmbeddedDbOptions options;
        options.directory = RyString(folder_);
        options.readOnly = true;
        options.readContextBytes = 0;
        RyEmbeddedDb db;
        const RyEmbeddedDbStatus opened = db.open(options);
        ASSERT_TRUE(opened.ok()) << where(round) << ": the read-only open failed: " << tabletest::describe(opened);
        std::vector<State> found(kKeys);
        std::string stray;
        const RyEmbeddedDbStatus scanned = db.scanPrefix(RyByteArray(), [&](const RyByteArray& key, const RyByteArray& value) {
            const std::string text(key.data(), key.size());
            char* end = nullptr;
            // A key is "load-" and six more characters, 11 in all. "load-000042" gives 42 with
            // `end` at the terminator; "load-00004x" gives 4 with `end` at the x and is rejected
            // below. A key of another form gets kKeys, the first number out of range.
            const unsigned long k = text.size() == 11 && text.rfind("load-", 0) == 0
                                        ? std::strtoul(text.c_str() + 5, &end, 10)
                                        : kKeys;
            // The order matters: `end` is still null when the form didn't match, but then k equals
            // kKeys and the first test ends the condition before `end` is read. A filled found[k]
            // means that the scan delivered the key twice.
            if (k >= kKeys || *end != '\0' || found[k]) {
                stray = text;
                return false;
            }
            found[k] = std::string(value.data(), value.size());
            return true;
        });
        ASSERT_TRUE(scanned.ok()) << where(round) << ": the scan failed: " << tabletest::describe(scanned);
        ASSERT_TRUE(stray.empty()) << where(round) << ": the store holds a key never written or twice: " << stray;
        std::set<std::string> indexKeys;
        const RyEmbeddedDbStatus indexed =
            db.scanIndex(RyString(kIndexName), RyByteArray(), [&](const RyByteArray& key) {
                indexKeys.insert(std::string(key.data(), key.size()));
                return true;
            });
        ASSERT_TRUE(indexed.ok()) << where(round) << ": the index scan failed: " << tabletest::describe(indexed);

        std::vector<int> inFlight(kWriters, 0);
        std::set<std::string> expectedIndexKeys;
        for (std::uint32_t k = 0; k < kKeys; ++k) {
            const std::uint32_t w = acked[k];
            // With nothing acknowledged in this round the key must still be as the last check
            // found it.
            const State acknowledged = w == 0 ? states_[k] : stateAfter(seed_, round, k, w);
            const bool matchesAcknowledged = found[k] == acknowledged;
            // The one write past the last acknowledgement may or may not have reached the store:
            // after version 3, both 3 and 4 pass. Before the ready line no write can have been in
            // flight, so only the carried state passes.
            const bool matchesInFlight = ready && found[k] == stateAfter(seed_, round, k, w + 1);
            if (!matchesAcknowledged && !matchesInFlight) {
                ++tally_.lost;
                ADD_FAILURE() << where(round) << ": key " << k << " holds " << describeState(found[k])
                              << " where version " << w << " (" << describeState(acknowledged)
                              << ") or the one after it was due";
                continue;
            }
            // Key k belongs to writer k % kWriters, and a writer waits for each acknowledgement
            // before its next write, so at most one of its keys may be ahead. Were kWriters 4,
            // keys 2 and 6 could not both be.
            if (!matchesAcknowledged && ++inFlight[k % kWriters] > 1)
                ADD_FAILURE() << where(round) << ": writer " << k % kWriters
                              << " has more than one unacknowledged write in the store (key " << k << ")";
            Origin origin;
            // The index key is derived from the value actually found, whose origin may be an
            // earlier round, and not from acked. An absent key expects no index entry.
            if (found[k] && originOf(*found[k], origin) && hasIndexKey(seed_, origin.round, k, origin.version))
                expectedIndexKeys.insert(indexKeyOf(origin.round, k, origin.version));
            // The found state is taken over, not the acknowledged one: an in-flight write that was
            // once seen in the store must not vanish in a later round.
            states_[k] = found[k];
        }
        EXPECT_EQ(indexKeys, expectedIndexKeys) << where(round) << ": the index disagrees with the values";
        if (keepContents)
            contents_ = crashtest::storeContents(db, kIndexName);
    }

    // The folder opened for writing and closed: the same view, and what the
    // open's sweep must have left.
    void checkWritableOpen(std::uint32_t round)
    {
        // Needs contents_ from a checkRound call with keepContents in the same round; no write may
        // come between the two.
        RyEmbeddedDbOptions options;
        options.directory = RyString(folder_);
        {
            RyEmbeddedDb db;
            const RyEmbeddedDbStatus opened = db.open(options);
            ASSERT_TRUE(opened.ok()) << where(round) << ": the writable open failed: " << tabletest::describe(opened);
            // Compared right after the open, before the wait, so the view is checked while
            // background work may still be running.
            EXPECT_EQ(crashtest::storeContents(db, kIndexName), contents_)
                << where(round) << ": the writable view differs from the read-only one";
            // The open may start a compaction; one that close abandons
            // leaves its output as an orphan for the next open's sweep, by
            // design, so the check below is of a store closed when idle.
            ASSERT_TRUE(db.waitForBackgroundWork(-1)) << where(round);
            db.close();
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_))
            EXPECT_NE(entry.path().extension(), ".tmp") << where(round) << ": left behind: " << entry.path();
        int manifests = 0;
        for (const std::string& name : tabletest::namesIn(folder_))
            manifests += name.rfind("MANIFEST-", 0) == 0 ? 1 : 0;
        EXPECT_LE(manifests, 2) << where(round);
        // Opened read-only to read the list of tables from the manifest without the open starting
        // work that could change the folder under the comparison.
        options.readOnly = true;
        RyEmbeddedDb view;
        ASSERT_TRUE(view.open(options).ok()) << where(round);
        std::set<std::string> listed;
        for (const auto& table : RyEmbeddedDbTestAccess::manifestState(view).tables)
            listed.insert(table.fileName.toStdString());
        std::set<std::string> tables;
        for (const std::string& name : tabletest::namesIn(folder_ + "/tables"))
            tables.insert(name);
        // Equality checks both directions: a file on disk that isn't listed is a leftover, and a
        // listed one that isn't on disk is a lost table.
        EXPECT_EQ(tables, listed) << where(round) << ": tables on disk and in the manifest";
    }

    // The python inspector reads the folder on its own.
    void checkWithInspector(std::uint32_t round)
    {
        // On a machine without this interpreter the check is skipped and doesn't fail.
        if (!std::filesystem::exists(crashtest::kPython))
            return;
        // The output file lies beside the store's folder, not in it, so it can't show up as a
        // foreign file there.
        const crashtest::ChildResult inspected = crashtest::runChild(
            {crashtest::kPython, RY_EMBEDDEDDB_INSPECTOR_PATH, folder_}, tempFolder_.path() + "/inspect.out");
        ASSERT_EQ(inspected.exitCode, 0) << where(round) << ": the inspector found the folder damaged";
        EXPECT_EQ(inspected.lines.at("unlisted"), "") << where(round);
        // EXPECT_TRUE on the comparison keeps a failure from printing both complete contents, as
        // EXPECT_EQ would.
        EXPECT_TRUE(inspected.lines.at("contents") == contents_)
            << where(round) << ": the inspector's contents differ from the store's";
    }

    TempFolder tempFolder_;
    std::string folder_;
    std::uint64_t seed_ = 0;
    std::uint32_t rounds_ = 0;
    // What each key held at the end of the last checked round, empty for an absent key.
    std::vector<State> states_;
    std::string contents_;
    Tally tally_;
};

TEST_F(RyEmbeddedDbKillUnderLoadTest, NoAcknowledgedWriteIsLostWhenTheStoreIsKilledUnderLoad)
{
    const auto started = std::chrono::steady_clock::now();
    for (std::uint32_t round = 0; round < rounds_; ++round) {
        // Fresh for each round, because the versions of every key start again at 1.
        std::vector<std::uint32_t> acked(kKeys, 0);
        bool ready = false;
        runRound(round, acked, ready);
        // A fatal assertion returns only from runRound, so the loop must stop here itself; acked
        // may be incomplete and would make checkRound report false losses.
        if (HasFatalFailure())
            break;
        const bool last = round + 1 == rounds_;
        // True for rounds 24, 49, 74 and so on, and for the last one. With 20 rounds that is round
        // 19 alone.
        const bool reopen = round % 25 == 24 || last;
        checkRound(round, acked, ready, reopen);
        if (HasFailure())
            break;
        if (reopen) {
            checkWritableOpen(round);
            // Round 99, 199 and so on also satisfy the test for `reopen` (99 % 25 is 24), so
            // contents_ is fresh whenever the inspector runs.
            if (round % 100 == 99 || last)
                checkWithInspector(round);
        }
        if (HasFailure())
            break;
    }
    // The loop leaves by break on a failure, so the summary is printed for failed runs too.
    std::string kinds;
    for (const auto& [name, count] : tally_.kinds)
        kinds += " " + name + " " + std::to_string(count);
    std::string points;
    for (const auto& [name, count] : tally_.killPoints)
        points += " " + name + " " + std::to_string(count);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    std::printf("kill-under-load rounds:%s\nkill-under-load kill points:%s\n"
                "kill-under-load acknowledged %llu lost %d seconds %lld\n",
                kinds.c_str(), points.c_str(), static_cast<unsigned long long>(tally_.acknowledged), tally_.lost,
                static_cast<long long>(seconds));
    std::fflush(stdout);
}

}  // namespace
