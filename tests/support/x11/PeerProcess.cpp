/*
 * Runs one child process with its standard streams redirected and follows it by pid. The
 * constructor makes a temporary folder, writes the input there, spawns the child and opens a pidfd
 * for it; if the folder or the spawn fails, pid_ is -1, so finished() answers true and stop() and
 * resume() false. Once reaped_ is set, no method signals or waits for the pid again, because the
 * kernel may give the number to another process.
 */
#include "support/x11/PeerProcess.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ry::test {

bool PeerProcess::available(const std::string& path)
{
    return ::access(path.c_str(), X_OK) == 0;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& input)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/ry-peer-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    folder_ = pattern;
    {
        // The inner scope closes the stream, so the input is flushed before the child opens the
        // file.
        std::ofstream in(folder_ + "/in", std::ios::binary);
        in << input;
    }
    // posix_spawn wants mutable strings; raw points into these copies, which must outlive the
    // call.
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (std::string& a : args) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, (folder_ + "/in").c_str(), O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, (folder_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) {
        pid_ = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) {
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
}

PeerProcess::~PeerProcess()
{
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) {
        ::close(pidfd_);
    }
    if (!folder_.empty()) {
        ::unlink((folder_ + "/in").c_str());
        ::unlink((folder_ + "/out").c_str());
        ::rmdir(folder_.c_str());
    }
}

bool PeerProcess::finished()
{
    if (pid_ <= 0 || reaped_) {
        return true;
    }
    // With WNOHANG, waitpid returns 0 while the peer still runs and its pid once it has reaped it.
    reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return reaped_;
}

bool PeerProcess::stop()
{
    if (pid_ <= 0 || reaped_ || ::kill(pid_, SIGSTOP) != 0) {
        return false;
    }
    // The stop is only queued by kill: the report tells it took effect (or
    // that the peer ended first; neither is reaped here).
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
           info.si_code == CLD_STOPPED;
}

bool PeerProcess::resume()
{
    return pid_ > 0 && !reaped_ && ::kill(pid_, SIGCONT) == 0;
}

std::string PeerProcess::output() const
{
    std::ifstream out(folder_ + "/out", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
}

}  // namespace ry::test
