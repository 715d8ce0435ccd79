// MeshChild: one child process with its standard input and output as pipes,
// for the mesh namespace suites: a node (ry_mesh_node) exits when its input
// closes, so a failed test leaves none behind. Lines are read with a hang
// guard (kMeshChildLineWaitMs); every wait ends at the line it waits for.
// The test's own thread; not copyable.
#pragma once

#include "core/platform/proc/ChildSpawn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

inline constexpr int kMeshChildLineWaitMs = 60000;

// One child with its standard input and output as pipes: the node exits
// when its input closes, so a failed test leaves none behind.
class MeshChild {
public:
    MeshChild(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& extraEnvironment)
    {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e)
            environment.emplace_back(*e);
        environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        ry::plat::proc::ChildSpec spec;
        spec.program = program;
        spec.arguments = arguments;
        spec.stdinFd = in[0];
        spec.stdoutFd = out[1];
        spec.environment = environment;
        spawned_ = ry::plat::proc::spawnChild(spec);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        EXPECT_TRUE(spawned_.ok()) << program << " did not start";
    }
    ~MeshChild()
    {
        closeInput();
        if (spawned_.ok() && spawned_.child.valid()) {
            spawned_.child.kill();
            spawned_.child.reapBlocking();
        }
        if (output_ >= 0)
            ::close(output_);
    }
    MeshChild(const MeshChild&) = delete;
    MeshChild& operator=(const MeshChild&) = delete;

    // The next line, or false at the end of the output (or the hang guard).
    bool readLine(std::string& line)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMeshChildLineWaitMs);
        for (;;) {
            const auto newline = buffered_.find('\n');
            if (newline != std::string::npos) {
                line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                lines_.push_back(line);
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (output_ < 0 || left.count() <= 0)
                return false;
            pollfd p{output_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Takes every whole line the child has written so far, without waiting
    // for more; they join lines() (a later waitFor reads past them).
    void takeWritten()
    {
        for (;;) {
            pollfd p{output_, POLLIN, 0};
            if (output_ < 0 || ::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)
                break;
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
        for (auto newline = buffered_.find('\n'); newline != std::string::npos; newline = buffered_.find('\n')) {
            lines_.push_back(buffered_.substr(0, newline));
            buffered_.erase(0, newline + 1);
        }
    }
    // Reads up to the first line that starts with `prefix`; its rest, or
    // nothing when the output ended first.
    std::string waitFor(const std::string& prefix)
    {
        std::string line;
        while (readLine(line)) {
            if (line.rfind(prefix, 0) == 0)
                return line.substr(prefix.size());
        }
        ADD_FAILURE() << "never printed \"" << prefix << "\"";
        return {};
    }
    // Writes `line` and a newline to the child's input; false when that
    // failed.
    bool writeLine(const std::string& line)
    {
        const std::string text = line + "\n";
        std::size_t done = 0;
        while (input_ >= 0 && done < text.size()) {
            const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return done == text.size();
    }
    void closeInput()
    {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }
    // Closes the input, reads to the end and answers the exit code.
    int finish()
    {
        closeInput();
        std::string line;
        while (readLine(line)) {
        }
        return spawned_.ok() && spawned_.child.valid() ? spawned_.child.reapBlocking() : -1;
    }
    const std::vector<std::string>& lines() const { return lines_; }

private:
    ry::plat::proc::SpawnResult spawned_;
    int input_ = -1;
    int output_ = -1;
    std::string buffered_;
    std::vector<std::string> lines_;
};

