// The real HalvoCoordService and its admin command started as a user starts
// them, the HTTPS calls of the python client and scripted python agents:
// the pieces of the program tests that run the service.
#pragma once

#include "CoordTestSupport.h"
#include "ServiceProgramSupport.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "support/net/PeerProcess.h"
#include "support/tls/TlsTestSupport.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace coordtest::program {

// The service and its admin command, with their data, HOME and XDG folders
// in one temporary folder.
struct ProgramRig {
    ry::test::TempDir temp;
    int runs = 0;
    // After the folder: the children end before it goes.
    ry::test::ProgramGuard programs;

    std::string data() const { return "--data_dir=" + temp.path() + "/data"; }
    std::string ca() const { return temp.path() + "/data/tls/ca.pem"; }

    pid_t start(const std::vector<std::string>& arguments, const std::string& input, const std::string& name)
    {
        return startServiceProgram(programs, temp.path(),
            {"HOME=" + temp.path(), "XDG_DATA_HOME=" + temp.path() + "/xdg"}, arguments, input, name);
    }
    // The exit code once the program ended; -1 (and a failure naming `what`)
    // after the limit.
    int waitFor(pid_t pid, const std::string& what = "the service's end") { return programs.waitForExit(pid, what); }
    // True once the run `name` printed its ready line.
    bool waitForReady(pid_t pid, const std::string& name)
    {
        return waitForProgramText(programs, pid, temp.path() + "/" + name + ".err", " ready", "the service's ready line");
    }
    std::string output(const std::string& name) const { return fileBytes(temp.path() + "/" + name + ".out"); }
    std::string admin(const std::vector<std::string>& words, const std::string& input = "")
    {
        std::vector<std::string> arguments{"admin", data()};
        arguments.insert(arguments.end(), words.begin(), words.end());
        const std::string name = "admin" + std::to_string(++runs);
        const int code = waitFor(start(arguments, input, name), "the end of " + name);
        EXPECT_EQ(code, 0) << fileBytes(temp.path() + "/" + name + ".err");
        return output(name);
    }
    static std::string secondWord(const std::string& line)
    {
        std::istringstream in(line);
        std::string first, second;
        in >> first >> second;
        return second;
    }
    // HTTPS calls through the python client: one JSON object a line.
    std::vector<RyJsonObject> api(int port, const std::vector<RyJsonObject>& calls)
    {
        const std::string script = temp.path() + "/calls" + std::to_string(++runs) + ".jsonl";
        {
            std::ofstream out(script, std::ios::binary);
            for (const RyJsonObject& call : calls)
                out << RyJsonDocument(RyJsonValue(call)).toJson().toStdString() << "\n";
        }
        const std::string command = "/usr/bin/python3 " RY_COORD_API_CLIENT " --ca " + ca() + " --port "
            + std::to_string(port) + " < " + script;
        std::vector<RyJsonObject> replies;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr)
            return replies;
        std::string text;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, n);
        ::pclose(pipe);
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line))
            replies.push_back(RyJsonDocument::fromJson(RyString(line)).object());
        EXPECT_EQ(replies.size(), calls.size()) << text;
        replies.resize(calls.size());
        return replies;
    }
};

inline RyJsonObject call(const std::string& method, const std::string& path, const std::string& token,
    const std::string& body = {})
{
    RyJsonObject line{{"method", RyJsonValue(RyString(method))}, {"path", RyJsonValue(RyString(path))}};
    if (!token.empty())
        line["token"] = RyJsonValue(RyString(token));
    if (!body.empty())
        line["body"] = RyJsonValue(RyString(body));
    line["headers"] = RyJsonValue(RyJsonObject());
    return line;
}

inline RyJsonObject bodyOf(const RyJsonObject& reply)
{
    return RyJsonDocument::fromJson(reply.at("body").toString()).object();
}

// One scripted agent; lines are read until one matches.
struct ScriptedAgent {
    ry::test::PeerProcess peer{RY_COORD_AGENT_PEER, {}};

    void command(const std::string& line) { EXPECT_TRUE(peer.writeLine(line)) << line; }
    // The first line starting with `prefix` and holding `part` (and `also`);
    // "" after 20 s.
    std::string until(const std::string& prefix, const std::string& part = "", const std::string& also = "")
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string line = peer.readLine(20000);
            if (line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos && line.find(also) != std::string::npos)
                return line;
            if (line.empty())
                break;
        }
        ADD_FAILURE() << "the agent never printed " << prefix << " " << part;
        return std::string();
    }
    RyJsonObject untilText(const std::string& part)
    {
        const std::string line = until("TEXT ", part);
        return line.empty() ? RyJsonObject() : RyJsonDocument::fromJson(RyString(line.substr(5))).object();
    }
};

}  // namespace coordtest::program
