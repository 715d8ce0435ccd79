// SignInLane: the threads password checks run on, apart from the API's pool.
//
// A sign-in costs one scrypt run (about a second of one core at the
// service's cost). On the API's pool a burst of sign-ins would hold every
// worker, and every other call and the hub's work would wait behind them;
// here they take `workers` threads of their own, so the rest of the
// service keeps its threads and the scheduler shares the processors
// between both. (A lower priority would also yield to every other program
// of the machine, which starves sign-ins on a busy host.)
//
// Jobs wait in one queue, oldest first, and each runs exactly once: with
// `admitted` true on a worker, or with false (answer "busy", do no work)
// when the queue or the source's share of it is full (at once, on the
// caller's thread), when the job waited past `queueDeadlineMs` (on a
// worker, without taking a slot), or when the lane is destroyed with the
// job still queued (on the destroying thread).
//
// A source (an IPv4 address, an IPv6 /64: see sourceKey) runs at most
// `perSource` jobs at once, so one source can never hold every slot: a job
// whose source is at its share waits and a later job of another source
// goes first.
//
// Any thread; jobs run on the lane's threads and must not submit and wait
// for a second job. The destructor waits for running jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SignInLane {
public:
    struct Settings {
        int workers = 2;
        int perSource = 1;
        std::size_t maxQueued = 1024;
        std::size_t maxQueuedPerSource = 128;
        // Below the agent's 12-s request time-out, so a refused sign-in is
        // answered before the agent gives up on it.
        std::int64_t queueDeadlineMs = 8000;
    };

    // Workers: the processors this process may run on, at least two; a
    // source: half of them, at least one.
    static Settings defaultSettings();

    explicit SignInLane(Settings settings);
    ~SignInLane();

    SignInLane(const SignInLane&) = delete;
    SignInLane& operator=(const SignInLane&) = delete;

    using Job = std::function<void(bool admitted)>;
    void submit(const std::string& source, Job job);

    // The key a peer address is counted under: an IPv4 address (IPv4-mapped
    // ones too) as it stands, an IPv6 address as its /64 ("h:h:h:h::/64"),
    // which is what one holder cheaply has many addresses in; any other text
    // as it stands.
    static std::string sourceKey(const std::string& address);

    struct Counts {
        std::size_t queued = 0;
        int running = 0;
        // The most jobs of one source that ever ran at once.
        int peakPerSource = 0;
        std::uint64_t refused = 0;
    };
    Counts counts();

    const Settings& settings() const { return settings_; }

private:
    struct Waiting {
        std::string source;
        Job job;
        std::int64_t deadlineMs = 0;
    };

    void work_();
    static std::int64_t nowMs_();

    // Fixed at construction.
    const Settings settings_;

    // Under lock_.
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<Waiting> queue_;
    std::map<std::string, int> runningBySource_;
    std::map<std::string, std::size_t> queuedBySource_;
    Counts counts_;
    bool stopping_ = false;

    // Made in the constructor, joined in the destructor.
    std::vector<std::thread> threads_;
};
