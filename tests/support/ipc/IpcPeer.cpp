/*
 * Starts a helper program and exchanges text lines with it over two pipes. The constructor spawns
 * it and keeps the parent's pipe ends, which send() and readLine() use. finish() closes the peer's
 * stdin before wait() collects the exit status, and reaped_ then stops kill() and the destructor
 * from signalling a pid that may belong to another process by now.
 */
#include "support/ipc/IpcPeer.h"

#include <cerrno>
#include <utility>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ry::test {

namespace {

#ifndef RY_IPC_PEER_PATH
#error "RY_IPC_PEER_PATH must name the built ry_ipc_peer"
#endif

// Entries match on the text before '='. With A=1 and B=2 inherited and A=3 given, the result is
// B=2, A=3, so no inherited duplicate competes with an override.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides)
{
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& o : overrides)
            replaced = replaced || o.substr(0, o.find('=')) == name;
        if (!replaced)
            out.push_back(entry);
    }
    out.insert(out.end(), overrides.begin(), overrides.end());
    return out;
}

// The pointers lead into the strings' own buffers, so `texts` must stay alive and unchanged while
// they are in use. The final null ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (std::string& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

IpcPeer::IpcPeer(std::vector<std::string> args, std::vector<std::string> environment)
    : IpcPeer(Program{RY_IPC_PEER_PATH}, std::move(args), std::move(environment))
{
}

IpcPeer::IpcPeer(Program program, std::vector<std::string> args, std::vector<std::string> environment)
    : command_(args.empty() ? program.path : args.front())
{
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's ends out of the peer, which would never see end of file on
    // stdin if it held the write end itself. The dup2 copies on 0 and 1 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed for " << command_;
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv = {program.path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = mergedEnvironment(environment);
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> envPointers = pointers(envp);
    const int rc = ::posix_spawn(&pid_, program.path.c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    // posix_spawn returns the error number instead of setting errno, and pid_ is unspecified after
    // a failure, so -1 is restored for started() and wait().
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "posix_spawn of " << program.path << " failed: " << std::strerror(rc);
    }
}

IpcPeer::~IpcPeer()
{
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (toPeer_ >= 0)
        ::close(toPeer_);
    if (fromPeer_ >= 0)
        ::close(fromPeer_);
}

void IpcPeer::send(const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (toPeer_ >= 0 && done < text.size()) {
        const ssize_t n = ::write(toPeer_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// One read can bring several lines; the surplus stays in pending_ and is returned by later calls
// without polling. The 30 s limit applies to each poll, not to the whole line.
std::string IpcPeer::readLine()
{
    for (;;) {
        const std::size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        pollfd p{fromPeer_, POLLIN, 0};
        const int rc = fromPeer_ >= 0 ? ::poll(&p, 1, 30000) : 0;
        if (rc < 0 && errno == EINTR)
            continue;
        char buf[512];
        // A timeout, a poll error and a missing descriptor all become 0 here and so share the
        // failure path of end of file.
        const ssize_t n = rc > 0 ? ::read(fromPeer_, buf, sizeof buf) : 0;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ADD_FAILURE() << "ry_ipc_peer " << command_ << " sent no line";
            return {};
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

int IpcPeer::finish()
{
    if (toPeer_ >= 0) {
        ::close(toPeer_);
        // Keeps send() and the destructor off a descriptor number that may since have been reused.
        toPeer_ = -1;
    }
    return wait();
}

int IpcPeer::wait()
{
    if (pid_ <= 0)
        return -1;
    if (!reaped_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    return status_;
}

void IpcPeer::kill()
{
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, SIGKILL);
}

}  // namespace ry::test
