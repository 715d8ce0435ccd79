// Small pieces for tests of the wait service and of what is built on it:
// polling for a condition, an eventfd and a socket pair owned for one test,
// and a hold that keeps the wait thread inside a callback, so handles set
// meanwhile are all seen in one later turn.
#pragma once

#include "core/platform/thread/WaitService.h"
#include "support/wait/TestDeadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ry::test {

// How long eventually() waits in the normal build.
inline constexpr std::chrono::milliseconds kEventuallyLimit{10000};

// Polls `done` until it holds; fails naming `what` after the limit (scaled
// to the build).
inline ::testing::AssertionResult eventually(const std::function<bool()>& done, const char* what)
{
    const std::chrono::milliseconds limit = scaledLimit(kEventuallyLimit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return ::testing::AssertionFailure() << "never happened within " << limit.count() << " ms: " << what;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::testing::AssertionSuccess();
}

struct EventFd {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    EventFd() = default;
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;
    ~EventFd() { ::close(fd); }
    void set() const
    {
        const std::uint64_t one = 1;
        if (::write(fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
            ADD_FAILURE() << "eventfd write failed";
    }
    // Non-blocking: false (EAGAIN) once the service has read it empty.
    bool isSet() const
    {
        std::uint64_t value = 0;
        return ::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
    }
};

// A connected non-blocking AF_UNIX stream pair; ends[0] is the watched end.
struct SocketPair {
    int ends[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends); }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    ~SocketPair()
    {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    void send(const char* bytes) const
    {
        if (::write(ends[1], bytes, std::char_traits<char>::length(bytes)) <= 0)
            ADD_FAILURE() << "socket pair write failed";
    }
    bool readOne() const
    {
        char byte = 0;
        return ::read(ends[0], &byte, 1) == 1;
    }
};

class WaitThreadHold {
public:
    WaitThreadHold()
    {
        key_ = ry::plat::WaitService::instance().add(ry::plat::WaitHandle::consumableEvent(event_.fd),
                                                     [this](std::uint64_t) {
                                                         entered_ = true;
                                                         release_.get_future().wait();
                                                     });
    }
    ~WaitThreadHold() { ry::plat::WaitService::instance().remove(key_); }
    WaitThreadHold(const WaitThreadHold&) = delete;
    WaitThreadHold& operator=(const WaitThreadHold&) = delete;

    ::testing::AssertionResult hold()
    {
        event_.set();
        return eventually([this] { return entered_.load(); }, "the wait thread entered the holding callback");
    }
    void release() { release_.set_value(); }

private:
    EventFd event_;
    std::uint64_t key_ = 0;
    std::atomic<bool> entered_{false};
    std::promise<void> release_;
};

}  // namespace ry::test
