// Shared pieces of the launcher's controller and supervision tests: the log
// lines written meanwhile, a private set of user folders per case, loop
// runners that end on a condition, and a few process and port helpers.
#pragma once

#include "core/object/RyObject.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launchtest {

const std::string kUnit = RY_LAUNCH_UNIT_PATH;

struct LogRow {
    std::string level;
    std::string message;
    std::int64_t atNs = 0;  // steady clock when it was logged
};

// Every log line written while it lives, as (level, message, time).
class LogRows {
public:
    LogRows();
    ~LogRows();
    LogRows(const LogRows&) = delete;
    LogRows& operator=(const LogRows&) = delete;

    std::vector<LogRow> rows() const;
    std::size_t count(const std::string& level, const std::string& message) const;
    std::size_t countPrefix(const std::string& level, const std::string& prefix) const;
    // The first row equal to (level, message), if any.
    std::optional<LogRow> first(const std::string& level, const std::string& message) const;
    std::optional<LogRow> nth(const std::string& level, const std::string& message, std::size_t n) const;
    // Runs on the logging thread, under the lock; set before lines come.
    std::function<void(const LogRow&)> onRow;

private:
    std::int64_t id_ = 0;
    mutable std::mutex mutex_;
    std::vector<LogRow> rows_;
};

// Private TMPDIR, XDG_RUNTIME_DIR and HOME for each case and one RY_IPC_DIR
// for the program, given back afterwards (the cases of a suite share one
// process). Cases that use the registry take a domain of their own.
class LaunchEnvironment : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string root_;
    std::string base_;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

RyJsonObject parseObject(const std::string& text);

// A unit entry of ns `ns` and `name` for the unit program with `extra`
// members ("params", "options", ...).
RyJsonObject unitEntry(const std::string& ns, const std::string& name, const std::string& extra = "");

// Runs `setup` in a fresh loop under one holder object and ends once `until`
// holds (checked on the loop every few milliseconds) or a fatal failure
// happened; the holder and everything under it are destroyed inside the loop.
void runUntil(const std::function<void(RyObject* holder)>& setup, const std::function<bool()>& until,
              std::chrono::milliseconds limit = std::chrono::seconds(90));

// The pid of the one process of this user whose command line holds
// `argument` as a whole argument, 0 when none.
std::uint32_t pidWithArgument(const std::string& argument);

// Waits up to `limit` for `done`, outside any loop; answers whether it came.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Alive and not a zombie.
bool running(std::uint32_t pid);

// A loopback port that was free a moment ago.
std::uint16_t freeLoopbackPort();

// True when a TCP connection to 127.0.0.1:`port` is accepted.
bool connects(std::uint16_t port);

// An executable shell script at `path`.
void writeScript(const std::string& path, const std::string& body);

std::int64_t steadyNs();

}  // namespace launchtest
