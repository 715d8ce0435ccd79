/*
 * Holds off system sleep by asking logind over the system bus for an inhibitor lock. The lock is a
 * file descriptor and lasts as long as a copy of it is open, so a SleepBlock owns one and gives up
 * the lock by closing it. block() returns an empty SleepBlock when a step fails. current() prefers
 * an installed inhibitor to the host's.
 */
#include "core/platform/proc/SleepInhibitor.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <systemd/sd-bus.h>

namespace ry::plat::proc {

namespace {

std::atomic<SleepInhibitor*> installedInhibitor{nullptr};

// Frees the bus objects on every way out of block().
struct BusCall {
    sd_bus* bus = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusCall()
    {
        // These calls accept objects that were never set, so block() can return early at any step.
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
    }
};

}  // namespace

SleepBlock::SleepBlock(SleepBlock&& other) noexcept
    : lock_(std::move(other.lock_)), onRelease_(std::exchange(other.onRelease_, nullptr))
{
}

SleepBlock& SleepBlock::operator=(SleepBlock&& other) noexcept
{
    if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
        onRelease_ = std::exchange(other.onRelease_, nullptr);
    }
    return *this;
}

void SleepBlock::release() noexcept
{
    lock_.reset();
    // The callback is cleared before it runs, so a second release() does not call it again.
    if (auto onRelease = std::exchange(onRelease_, nullptr))
        onRelease();
}

SleepInhibitor& SleepInhibitor::host()
{
    static SleepInhibitor* const instance = new SleepInhibitor;
    return *instance;
}

SleepInhibitor& SleepInhibitor::current()
{
    SleepInhibitor* inhibitor = installedInhibitor.load(std::memory_order_acquire);
    return inhibitor != nullptr ? *inhibitor : host();
}

SleepInhibitor* SleepInhibitor::TEST_install(SleepInhibitor* inhibitor)
{
    return installedInhibitor.exchange(inhibitor, std::memory_order_acq_rel);
}

SleepBlock SleepInhibitor::block(const std::string& who, const std::string& why)
{
    BusCall call;
    if (sd_bus_open_system(&call.bus) < 0)
        return {};
    // The connection's authentication and the call itself share this bound.
    if (sd_bus_set_method_call_timeout(call.bus, static_cast<std::uint64_t>(kCallTimeoutMs) * 1000u) < 0)
        return {};
    // The four strings say what to inhibit, who asks, why, and the mode; "block" lasts until the
    // lock is closed, while "delay" would only postpone sleep.
    if (sd_bus_call_method(call.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &call.error, &call.reply, "ssss", "sleep",
                           who.c_str(), why.c_str(), "block")
        < 0)
        return {};
    int received = -1;
    if (sd_bus_message_read(call.reply, "h", &received) < 0 || received < 0)
        return {};
    // The message owns the received descriptor and closes it with itself.
    UniqueFd lock(::fcntl(received, F_DUPFD_CLOEXEC, 3));
    if (!lock)
        return {};
    return SleepBlock(std::move(lock));
}

}  // namespace ry::plat::proc
