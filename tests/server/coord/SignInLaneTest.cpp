// The sign-in lane with jobs that hold their slot until the test lets go:
// a source's share, the refusals and what the lane's end does to waiting
// jobs.
#include "server/coord/SignInLane.h"

#include "support/wait/WaitTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Jobs that record how they ran and, when admitted, wait for release().
class Gate {
public:
    SignInLane::Job job(const std::string& source)
    {
        return [this, source](bool admitted) {
            std::unique_lock<std::mutex> hold(lock_);
            if (!admitted) {
                ++refused_[source];
                return;
            }
            const int now = ++running_[source];
            peak_[source] = std::max(peak_[source], now);
            ++started_[source];
            changed_.notify_all();
            changed_.wait(hold, [this] { return open_; });
            --running_[source];
            ++finished_[source];
        };
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }
    int started(const std::string& source) { return read(started_, source); }
    int finished(const std::string& source) { return read(finished_, source); }
    int refused(const std::string& source) { return read(refused_, source); }
    int peak(const std::string& source) { return read(peak_, source); }

private:
    int read(std::map<std::string, int>& table, const std::string& source)
    {
        std::lock_guard<std::mutex> hold(lock_);
        return table[source];
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    std::map<std::string, int> running_, peak_, started_, finished_, refused_;
};

// Lets the held jobs go when a failed assertion leaves the test early, so
// the lane's end does not wait on them for ever. Declared after the lane.
struct ReleaseOnExit {
    Gate& gate;
    ~ReleaseOnExit() { gate.release(); }
};

SignInLane::Settings settings(int workers, int perSource)
{
    SignInLane::Settings s;
    s.workers = workers;
    s.perSource = perSource;
    return s;
}

using ry::test::eventually;

TEST(SignInLaneTest, OneSourceNeverHoldsMoreThanItsShareAndOthersGetTheRest)
{
    Gate gate;
    SignInLane lane(settings(4, 2));
    ReleaseOnExit guard{gate};
    for (int i = 0; i < 6; ++i)
        lane.submit("10.0.0.1", gate.job("10.0.0.1"));
    ASSERT_TRUE(eventually([&] { return gate.started("10.0.0.1") == 2; }, "two jobs of the first source running"));
    // Queued behind four jobs of the first source, yet it runs while they wait.
    lane.submit("10.0.0.2", gate.job("10.0.0.2"));
    lane.submit("10.0.0.3", gate.job("10.0.0.3"));
    ASSERT_TRUE(eventually([&] { return gate.started("10.0.0.2") == 1 && gate.started("10.0.0.3") == 1; },
        "the other sources' jobs running beside the first source's two"));
    EXPECT_EQ(gate.started("10.0.0.1"), 2);
    EXPECT_EQ(lane.counts().queued, 4u);
    gate.release();
    ASSERT_TRUE(eventually([&] { return gate.finished("10.0.0.1") == 6; }, "every job of the first source done"));
    EXPECT_EQ(gate.peak("10.0.0.1"), 2);
    EXPECT_EQ(lane.counts().peakPerSource, 2);
    EXPECT_EQ(gate.refused("10.0.0.1"), 0);
}

TEST(SignInLaneTest, RefusalsAnswerWithoutWork)
{
    struct Row {
        const char* name;
        SignInLane::Settings settings;
        // Submitted in order; the first holds the one slot.
        std::vector<std::string> sources;
        std::map<std::string, int> refusedAtOnce;  // by source, before any slot frees
    };
    SignInLane::Settings fullQueue = settings(1, 1);
    fullQueue.maxQueued = 2;
    SignInLane::Settings fullShare = settings(1, 1);
    fullShare.maxQueuedPerSource = 2;
    const Row rows[] = {
        // One running, two waiting: the fourth finds the queue full.
        {"queue full", fullQueue, {"a", "b", "c", "d"}, {{"d", 1}}},
        // A source's share of the queue is full; another source still gets in.
        {"source's share full", fullShare, {"a", "a", "a", "a", "b"}, {{"a", 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Gate gate;
        {
            SignInLane lane(row.settings);
            ReleaseOnExit guard{gate};
            lane.submit(row.sources[0], gate.job(row.sources[0]));
            ASSERT_TRUE(eventually([&] { return gate.started(row.sources[0]) == 1; }, "the first job running"));
            for (std::size_t i = 1; i < row.sources.size(); ++i)
                lane.submit(row.sources[i], gate.job(row.sources[i]));
            for (const auto& [source, count] : row.refusedAtOnce)
                EXPECT_EQ(gate.refused(source), count) << source;
            gate.release();
        }
        int admitted = 0;
        int refused = 0;
        for (const std::string& source : {"a", "b", "c", "d"}) {
            admitted += gate.finished(source);
            refused += gate.refused(source);
        }
        EXPECT_EQ(admitted + refused, static_cast<int>(row.sources.size()));
    }
}

TEST(SignInLaneTest, AJobThatWaitedPastItsDeadlineIsAnsweredBusyWhileItsSourceIsAtItsShare)
{
    Gate gate;
    SignInLane::Settings s = settings(2, 1);
    s.queueDeadlineMs = 50;
    SignInLane lane(s);
    ReleaseOnExit guard{gate};
    lane.submit("a", gate.job("a"));
    ASSERT_TRUE(eventually([&] { return gate.started("a") == 1; }, "the first job running"));
    lane.submit("a", gate.job("a"));
    // The idle worker cannot run it (the source is at its share) and
    // answers it once its deadline passed.
    ASSERT_TRUE(eventually([&] { return gate.refused("a") == 1; }, "the waiting job answered busy"));
    EXPECT_EQ(gate.started("a"), 1);
    EXPECT_EQ(lane.counts().refused, 1u);
    gate.release();
}

TEST(SignInLaneTest, TheLanesEndAnswersWaitingJobsBusyAndLetsRunningOnesFinish)
{
    Gate gate;
    auto lane = std::make_unique<SignInLane>(settings(1, 1));
    ReleaseOnExit guard{gate};
    lane->submit("a", gate.job("a"));
    ASSERT_TRUE(eventually([&] { return gate.started("a") == 1; }, "the first job running"));
    lane->submit("b", gate.job("b"));
    lane->submit("c", gate.job("c"));
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        lane.reset();
        ended = true;
    });
    ASSERT_TRUE(eventually([&] { return gate.refused("b") == 1 && gate.refused("c") == 1; },
        "the waiting jobs answered busy"));
    // The running job holds the end up until it is let go.
    EXPECT_FALSE(ended);
    gate.release();
    ender.join();
    EXPECT_EQ(gate.finished("a"), 1);
    EXPECT_EQ(gate.refused("b"), 1);
    EXPECT_EQ(gate.refused("c"), 1);
}

TEST(SignInLaneTest, SourceKeys)
{
    struct Row {
        const char* address;
        const char* key;
    };
    const Row rows[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(SignInLane::sourceKey(row.address), row.key);
    }
}

}  // namespace
