// NetnsHolder: a second network namespace for a namespace test, held open by
// `/usr/bin/unshare -n /bin/sleep 600` started as a framework child (its own
// group, killed with the test process). Veths are made straight into it
// (`ip link add x type veth peer name y netns <pid()>`) and it is set up and
// used through nsenter. The namespace, and every veth end in it, goes when
// the holder is destroyed.
#pragma once

#include "core/platform/proc/ChildSpawn.h"
#include "core/platform/proc/CommandRunner.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ry::test {

class NetnsHolder {
public:
    NetnsHolder()
    {
        ry::plat::proc::ChildSpec spec;
        spec.program = "/usr/bin/unshare";
        spec.arguments = {"-n", "/bin/sleep", "600"};
        spawned_ = ry::plat::proc::spawnChild(spec);
        if (!spawned_.ok())
            return;
        const std::string own = namespaceOf("/proc/self/ns/net");
        // unshare runs before its exec of sleep; the hang limit only keeps a
        // broken unshare from stalling the suite.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < limit) {
            const std::string theirs = namespaceOf(path());
            if (!theirs.empty() && theirs != own) {
                ready_ = true;
                return;
            }
            std::this_thread::yield();
        }
    }
    ~NetnsHolder()
    {
        if (spawned_.ok()) {
            spawned_.child.kill();
            spawned_.child.reapBlocking();
        }
    }
    NetnsHolder(const NetnsHolder&) = delete;
    NetnsHolder& operator=(const NetnsHolder&) = delete;

    bool ready() const { return ready_; }
    std::string pid() const { return std::to_string(spawned_.child.pid()); }
    std::string path() const { return "/proc/" + pid() + "/ns/net"; }

    // nsenter's arguments that run `program` inside the namespace.
    std::vector<std::string> enter(const std::string& program, const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> all{"--net=" + path(), program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }

    // ip inside the namespace.
    ry::plat::proc::CommandResult ip(const std::vector<std::string>& arguments) const
    {
        return ry::plat::proc::CommandRunner::host().run("/usr/bin/nsenter", enter("/usr/sbin/ip", arguments));
    }

private:
    static std::string namespaceOf(const std::string& link)
    {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(link, error);
        return error ? std::string() : target.string();
    }

    ry::plat::proc::SpawnResult spawned_;
    bool ready_ = false;
};

}  // namespace ry::test
