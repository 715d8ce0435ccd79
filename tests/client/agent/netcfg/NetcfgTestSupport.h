// Shared by the configurator's unit suites: a command runner that answers by
// command line and records every call, a fake host network with a TUN and a
// LAN interface, the log lines, and a private runtime folder for the
// forwarding state file. The start-up sweep has run (against a throwaway
// runner) before a case begins, unless the case resets it.
#pragma once

#include "client/agent/NetworkConfigurator.h"
#include "core/platform/TempFolder.h"
#include "core/platform/fake/netcfg/FakeHostNetwork.h"
#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/proc/CommandRunner.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace netcfgtest {

using ry::plat::proc::CommandResult;
using ry::plat::proc::CommandRunner;
using ry::plat::proc::FakeCommandRunner;

// Answers a command whose line starts with a scripted prefix with that
// result (the first matching rule, used once unless `sticky`), every other
// command with success; keeps every line.
class LineRunner : public CommandRunner {
public:
    LineRunner() : previous_(CommandRunner::TEST_install(this)) {}
    ~LineRunner() override { CommandRunner::TEST_install(previous_); }
    LineRunner(const LineRunner&) = delete;
    LineRunner& operator=(const LineRunner&) = delete;

    void answer(std::string prefix, CommandResult result, bool sticky = false)
    {
        rules_.push_back(Rule{std::move(prefix), std::move(result), sticky, false});
    }

    const std::vector<std::string>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

    CommandResult run(const std::string& program, const std::vector<std::string>& arguments, int) override
    {
        std::string line = program;
        for (const std::string& argument : arguments)
            line += " " + argument;
        lines_.push_back(line);
        for (Rule& rule : rules_) {
            if (rule.used || line.compare(0, rule.prefix.size(), rule.prefix) != 0)
                continue;
            if (!rule.sticky)
                rule.used = true;
            return rule.result;
        }
        return FakeCommandRunner::exitedWith(0);
    }

private:
    struct Rule {
        std::string prefix;
        CommandResult result;
        bool sticky;
        bool used;
    };
    CommandRunner* previous_;
    std::vector<Rule> rules_;
    std::vector<std::string> lines_;
};

class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            saved_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> saved_;
};

inline bool strictTestMode()
{
    const char* strict = std::getenv("RY_TEST_STRICT");
    return strict != nullptr && std::string(strict) == "1";
}

inline CommandResult failedWith(int code, std::string output = {})
{
    return FakeCommandRunner::exitedWith(code, std::move(output));
}

// lo 1, lan0 2 (198.18.1.2/24), RyVPN 3 (198.18.0.1/24), wan0 4; the
// default route via 198.18.1.1 dev lan0.
class ConfiguratorFixture : public ::testing::Test {
protected:
    ConfiguratorFixture()
        : runtime_("XDG_RUNTIME_DIR", folder_.path()),
          configurator_([this](const RyString& text) { logLines_.push_back(text.toStdString()); })
    {
        lo_ = host_.addLink("lo");
        lan_ = host_.addLink("lan0", "", "198.18.1.2");
        tun_ = host_.addLink("RyVPN", "", "198.18.0.1");
        wan_ = host_.addLink("wan0");
        host_.defaultRoutes = {{"198.18.1.1", lan_, 0}};
        NetworkConfigurator::TEST_resetSweep();
        LineRunner throwaway;
        configurator_.sweepLeftovers();
        logLines_.clear();
    }

    bool configured(const char* gateway = "198.18.0.254", const char* dns = "")
    {
        return configurator_.configure("RyVPN", "198.18.0.1", 24, 1400, gateway, dns);
    }

    static SiteRoute route(const char* cidr, const char* interfaceName = "", bool nat = false, bool firewall = true)
    {
        SiteRoute r;
        EXPECT_TRUE(SiteRoute::parseCidr(cidr, r)) << cidr;
        r.interfaceName = interfaceName;
        r.natEnabled = nat;
        r.firewallManaged = firewall;
        return r;
    }

    bool logged(const std::string& line) const
    {
        for (const std::string& l : logLines_) {
            if (l == line)
                return true;
        }
        return false;
    }

    TempFolder folder_;
    ScopedVariable runtime_;
    ry::plat::netcfg::ScopedFakeHostNetwork host_;
    LineRunner runner_;
    std::vector<std::string> logLines_;
    NetworkConfigurator configurator_;
    int lo_ = 0;
    int lan_ = 0;
    int tun_ = 0;
    int wan_ = 0;
};

}  // namespace netcfgtest
