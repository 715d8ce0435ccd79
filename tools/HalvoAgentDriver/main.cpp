// HalvoAgentDriver: remote calls into an agent's domain and reads of its
// signals, for scripts and the end-to-end tests.
//
//   HalvoAgentDriver --sys=<domain> [--object=<ns/name>] [--timeout_ms=N] <command>
//     call <method> [arguments...]   prints true/false (exit 0/1) or timeout (2);
//                                    "-" for one argument read from stdin
//     wait <signal> <text>           prints each value; exit 0 at the first
//                                    holding <text>, 1 at the time limit
//     wait-new <signal> <text>       as wait, for values published after it
//                                    started only; prints "subscribed" first
//     get <signal>                   prints the current value (2: none)
//
// An argument of call given as "-" is read as one line from standard input,
// so a password never shows on the command line other users can read.
// The agent's RY_IPC_DIR must be in the environment: that folder is where
// both processes find each other. Usage errors (an unknown option before the
// command among them) exit 2 with a usage line; --help or -h before the
// command prints the usage line and exits 0.
#include "core/platform/fs/StandardFolders.h"
#include "core/runtime/RyCoreApplication.h"
#include "tools/HalvoAgentDriver/AgentDriver.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kDefaultTimeoutMs = 5000;
// A day: long enough for any script, short enough that the timer's
// millisecond count cannot overflow.
constexpr long kLongestTimeoutMs = 24L * 3600 * 1000;

constexpr const char* kUsage = "usage: HalvoAgentDriver --sys=<domain> [--object=<ns/name>] [--timeout_ms=N] "
                               "call <method> [arguments...] | wait <signal> <text> | wait-new <signal> <text> | "
                               "get <signal>";

int usage(const std::string& problem)
{
    std::cerr << kUsage << ": " << problem << '\n';
    return AgentDriver::kUsage;
}

bool takeOption(const std::string& argument, const char* name, std::string& value)
{
    const std::string prefix = std::string("--") + name + "=";
    if (argument.rfind(prefix, 0) != 0)
        return false;
    value = argument.substr(prefix.size());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string domain;
    std::string object = "tunvpn/HalvoVpnAgent";
    std::string timeoutText;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::string value;
        if (takeOption(argument, "sys", value))
            domain = value;
        else if (takeOption(argument, "object", value))
            object = value;
        else if (takeOption(argument, "timeout_ms", value))
            timeoutText = value;
        else if (words.empty() && (argument == "--help" || argument == "-h")) {
            std::cout << kUsage << '\n';
            return 0;
        } else if (words.empty() && argument.rfind("--", 0) == 0)
            // Before the command a word with two dashes can only be an
            // option; after it, the words are the command's own.
            return usage("unknown option " + argument.substr(0, argument.find('=')));
        else
            words.push_back(argument);
    }
    if (domain.empty())
        return usage("--sys=<domain> is required");
    // A relative folder is not used (each process would find its own), and
    // the call would only time out.
    const std::string ipcDir = ry::plat::environmentValue("RY_IPC_DIR");
    if (!ipcDir.empty() && ipcDir[0] != '/')
        return usage("RY_IPC_DIR must be an absolute path, not " + ipcDir);
    int timeoutMs = kDefaultTimeoutMs;
    if (!timeoutText.empty()) {
        char* end = nullptr;
        const long parsed = std::strtol(timeoutText.c_str(), &end, 10);
        if (end == timeoutText.c_str() || *end != '\0' || parsed <= 0 || parsed > kLongestTimeoutMs)
            return usage("--timeout_ms takes a number of milliseconds from 1 to " + std::to_string(kLongestTimeoutMs));
        timeoutMs = static_cast<int>(parsed);
    }
    if (words.empty())
        return usage("no command");

    try {
        RyCoreApplication application;
        AgentDriver driver(application, domain, object, std::cout, std::cerr);
        const std::string& command = words[0];
        if (command == "call" && words.size() >= 2) {
            std::vector<std::string> arguments(words.begin() + 2, words.end());
            bool readOne = false;
            for (std::string& argument : arguments) {
                if (argument != "-")
                    continue;
                if (readOne || !std::getline(std::cin, argument))
                    return usage("\"-\" reads one line from standard input, once");
                readOne = true;
            }
            return driver.call(words[1], arguments, timeoutMs);
        }
        if (command == "wait" && words.size() == 3)
            return driver.wait(words[1], words[2], timeoutMs);
        if (command == "wait-new" && words.size() == 3)
            return driver.waitNew(words[1], words[2], timeoutMs);
        if (command == "get" && words.size() == 2)
            return driver.get(words[1], timeoutMs);
        return usage("unknown command or wrong number of words: " + command);
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << '\n';
        return AgentDriver::kFailure;
    }
}
