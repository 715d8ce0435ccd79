// Shared by the crash tests: a child run with fork and exec whose output
// lines are read back, and the store's logical contents in the form the
// python inspector (tests/peers/embeddeddb_inspect.py) prints.
#pragma once

#include "TableTestSupport.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace crashtest {

inline constexpr const char* kPython = "/usr/bin/python3";

struct ChildResult {
    bool killed = false;
    int exitCode = -1;
    std::map<std::string, std::string> lines;
};

// Runs `argvText` as a child with its stdout in `outPath`; the lines become
// "<first word>" -> "<rest>".
inline ChildResult runChild(const std::vector<std::string>& argvText, const std::string& outPath)
{
    std::vector<std::string> copy = argvText;
    std::vector<char*> argv;
    for (auto& arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    ChildResult result;
    const pid_t pid = fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0)
            dup2(out, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream text(tabletest::readAll(outPath));
    for (std::string line; std::getline(text, line);) {
        const std::size_t space = line.find(' ');
        result.lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return result;
}

inline std::string hexText(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The store's logical contents in the inspector's form.
inline std::string storeContents(RyEmbeddedDb& db, const std::string& indexName = "byName")
{
    std::string out;
    const RyEmbeddedDbStatus scanned = db.scanPrefix(RyByteArray(), [&](const RyByteArray& key, const RyByteArray& value) {
        out += (out.empty() ? "" : ",") + hexText(std::string(key.data(), key.size())) + "=" +
               hexText(std::string(value.data(), value.size()));
        return true;
    });
    out += "|";
    bool first = true;
    const RyEmbeddedDbStatus indexed = db.scanIndex(RyString(indexName), RyByteArray(), [&](const RyByteArray& key) {
        out += std::string(first ? "" : ",") + indexName + "/" + hexText(std::string(key.data(), key.size()));
        first = false;
        return true;
    });
    if (!scanned.ok() || !indexed.ok())
        return "error " + tabletest::describe(scanned) + " / " + tabletest::describe(indexed);
    return out;
}

}  // namespace crashtest
