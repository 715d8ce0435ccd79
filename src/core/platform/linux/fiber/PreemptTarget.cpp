/*
 * Diverts a chosen fiber's thread into a redirect routine by sending that thread a signal and
 * rewriting the registers the handler returns to. prepare must succeed first: it installs the
 * process-wide handler once, fills in the target and binds it in a fixed table. request then
 * stores the stamp and the wanted fiber and queues the signal with the target's address. On the
 * receiving thread, onSignal_ checks the sender and the table, and decide_ takes the request and
 * either redirects or declines. The two sides share only atomics and fields set before binding, so
 * the handler takes no lock.
 */
#include "core/platform/fiber/PreemptTarget.h"

#include "core/platform/fiber/Fiber.h"
#include "core/platform/handle/ErrorNumbers.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <link.h>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

namespace ry::plat {

namespace {

// Executable segments of the program image, learnt once before any signal
// can arrive and only read afterwards.
struct CodeRange {
    std::uintptr_t start;
    std::uintptr_t end;
};
// A fixed array lets the handler search the ranges without allocating or locking.
constexpr int kMaxCodeRanges = 16;
CodeRange codeRanges[kMaxCodeRanges];
int codeRangeCount = 0;

int collectProgramImage(struct dl_phdr_info* info, size_t, void*)
{
    // The first object reported is the program itself; stop after it.
    for (int i = 0; i < info->dlpi_phnum && codeRangeCount < kMaxCodeRanges; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) {
            continue;
        }
        // Segment addresses are relative to where the program was loaded. With a load address of
        // 0x400000, p_vaddr 0x1000 and p_memsz 0x2000, the range is 0x401000 up to but not
        // including 0x403000.
        const std::uintptr_t start = static_cast<std::uintptr_t>(info->dlpi_addr + header.p_vaddr);
        codeRanges[codeRangeCount++] = CodeRange{start, start + static_cast<std::uintptr_t>(header.p_memsz)};
    }
    return 1;
}

bool inProgramImage(std::uintptr_t address) noexcept
{
    for (int i = 0; i < codeRangeCount; ++i) {
        if (address >= codeRanges[i].start && address < codeRanges[i].end) {
            return true;
        }
    }
    return false;
}

// Bound targets; the handler acts only on a pointer found here, so a forged
// queued signal carrying any other value is ignored.
constexpr int kMaxTargets = 64;
std::atomic<PreemptTarget*> boundTargets[kMaxTargets];

bool isBound(const PreemptTarget* target) noexcept
{
    if (target == nullptr) {
        return false;
    }
    for (auto& slot : boundTargets) {
        if (slot.load(std::memory_order_acquire) == target) {
            return true;
        }
    }
    return false;
}

// SIGRTMIN is a run-time value in glibc, hence a function and not a constant.
int preemptSignal() noexcept
{
    return SIGRTMIN + 2;
}

std::once_flag installOnce;
// Written only inside the call_once, so a failed installation is kept and reported by every later
// prepare.
int installError = 0;

}  // namespace

void PreemptTarget::onSignal_(int, void* info, void* context)
{
    // The signal can land between a system call and the interrupted code's read of errno, so errno
    // is put back on the way out.
    const int savedErrno = errno;
    const auto* signalInfo = static_cast<const siginfo_t*>(info);
    if (signalInfo != nullptr && signalInfo->si_code == SI_QUEUE && signalInfo->si_pid == ::getpid()) {
        auto* target = static_cast<PreemptTarget*>(signalInfo->si_value.sival_ptr);
        if (isBound(target)) {
            target->decide_(context);
        }
    }
    errno = savedErrno;
}

// Not instrumented: it writes below the interrupted stack pointer, where the
// sanitizer may still hold poison of frames long returned.
__attribute__((no_sanitize("address", "undefined"))) void PreemptTarget::decide_(void* context) noexcept
{
    // Taking the request with an exchange lets it be acted on once; a further signal finds null
    // and leaves.
    const Fiber* wanted = wanted_.exchange(nullptr, std::memory_order_acq_rel);
    if (wanted == nullptr) {
        return;
    }
    const std::int64_t stamp = wantedStamp_.load(std::memory_order_acquire);
    auto* frame = static_cast<ucontext_t*>(context);
    greg_t* registers = frame->uc_mcontext.gregs;
    const auto rip = static_cast<std::uintptr_t>(registers[REG_RIP]);
    // The cheap tests run first, and safePoint_ is asked only if they pass. Code outside the
    // program image is never cut off, since a library routine might be holding a lock, as an
    // allocator does.
    const bool safe = redirect_ != nullptr && currentFiber() == wanted && inProgramImage(rip) &&
                      (safePoint_ == nullptr || safePoint_(owner_, wanted, stamp));
    if (!safe) {
        declines_.fetch_add(1, std::memory_order_relaxed);
        if (requested_ != nullptr) {
            requested_->store(0, std::memory_order_release);
        }
        return;
    }
    // Below the red zone, aligned as at a function's entry, with a null
    // return address: the redirect routine never returns.
    std::uintptr_t rsp = static_cast<std::uintptr_t>(registers[REG_RSP]);
    // For an rsp of 0x7008, subtracting 128 gives 0x6F88, rounding down 0x6F80, and the last step
    // 0x6F78: 8 below a multiple of 16, as right after a call.
    rsp = ((rsp - 128) & ~std::uintptr_t{15}) - 8;
    *reinterpret_cast<std::uint64_t*>(rsp) = 0;
    // The kernel reloads these saved registers when the handler returns, and only then does the
    // thread enter redirect_.
    registers[REG_RSP] = static_cast<greg_t>(rsp);
    registers[REG_RIP] = static_cast<greg_t>(reinterpret_cast<std::uintptr_t>(redirect_));
    redirects_.fetch_add(1, std::memory_order_relaxed);
    if (requested_ != nullptr) {
        requested_->store(kRedirected, std::memory_order_release);
    }
}

PreemptTarget::~PreemptTarget()
{
    if (!registered_) {
        return;
    }
    for (auto& slot : boundTargets) {
        PreemptTarget* expected = this;
        // Clears the slot only if it holds this target, so signals still queued for it no longer
        // find it bound.
        if (slot.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
            break;
        }
    }
}

bool PreemptTarget::prepare(std::uint64_t threadHandle, Redirect redirect, SafePoint safePoint, void* owner,
                            std::atomic<std::uint8_t>* requested, int* errorNumber)
{
    if (errorNumber != nullptr) {
        *errorNumber = 0;
    }
    if (registered_) {
        return true;
    }
    // The code ranges are collected before the handler is installed, so it never sees a
    // half-filled table.
    std::call_once(installOnce, [] {
        ::dl_iterate_phdr(&collectProgramImage, nullptr);
        struct sigaction action {};
        action.sa_sigaction = reinterpret_cast<void (*)(int, siginfo_t*, void*)>(&PreemptTarget::onSignal_);
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&action.sa_mask);
        if (::sigaction(preemptSignal(), &action, nullptr) != 0) {
            installError = lastError();
        }
    });
    if (installError != 0) {
        if (errorNumber != nullptr) {
            *errorNumber = installError;
        }
        return false;
    }
    // All fields are set before the slot is claimed: the release there pairs with the acquire in
    // isBound.
    threadHandle_ = threadHandle;
    redirect_ = redirect;
    safePoint_ = safePoint;
    owner_ = owner;
    requested_ = requested;
    for (auto& slot : boundTargets) {
        PreemptTarget* expected = nullptr;
        if (slot.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
            registered_ = true;
            return true;
        }
    }
    if (errorNumber != nullptr) {
        *errorNumber = systemErrorNumber(EAGAIN);
    }
    return false;
}

PreemptTarget::Sent PreemptTarget::request(const Fiber* fiber, std::int64_t stamp, int* errorNumber)
{
    if (errorNumber != nullptr) {
        *errorNumber = 0;
    }
    if (!registered_ || fiber == nullptr) {
        if (errorNumber != nullptr) {
            *errorNumber = systemErrorNumber(EINVAL);
        }
        return Sent::Failed;
    }
    // Stored before wanted_, because the handler takes wanted_ first and then reads the stamp.
    wantedStamp_.store(stamp, std::memory_order_release);
    wanted_.store(fiber, std::memory_order_release);
    union sigval value {};
    value.sival_ptr = this;
    const int result = ::pthread_sigqueue(static_cast<pthread_t>(threadHandle_), preemptSignal(), value);
    if (result == 0) {
        return Sent::Sent;
    }
    // No signal is on its way, so the request is withdrawn; a later signal would otherwise act on
    // it.
    wanted_.store(nullptr, std::memory_order_release);
    if (errorNumber != nullptr) {
        *errorNumber = systemErrorNumber(result);
    }
    return result == ESRCH ? Sent::NoThread : Sent::Failed;
}

}  // namespace ry::plat
