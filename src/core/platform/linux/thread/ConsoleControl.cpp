#include "core/platform/thread/ConsoleControl.h"

#include "core/platform/crash/CrashHandler.h"
#include "core/platform/thread/ThreadControl.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ry::plat {

namespace {

constexpr int kChainSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

// Never freed: the control thread and late signals may use it while static
// destructors run.
struct Chain {
    std::mutex mutex;
    std::vector<ConsoleControlHandler> handlers;  // in registration order
    bool installed = false;
    bool installOk = false;
};

Chain& chain()
{
    static Chain* const instance = new Chain;
    return *instance;
}

// Written by the signal handler; both ends close-on-exec, the write end
// non-blocking so a flood of signals can never block the handler.
int pipeWriteEnd = -1;
int pipeReadEnd = -1;

void onChainSignal(int signalNumber)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    (void)!::write(pipeWriteEnd, &number, 1);
    errno = saved;
}

void controlThreadMain()
{
    ensureCrashAltStack();
    setCurrentThreadName("RyConsoleCtrl");
    for (;;) {
        unsigned char number = 0;
        const ssize_t got = ::read(pipeReadEnd, &number, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1) {
            return;
        }
        const int signalNumber = number;
        const int type = consoleControlTypeOfSignal(signalNumber);
        if (type < 0) {
            continue;
        }
        if (!dispatchConsoleControl(type)) {
            struct sigaction restore{};
            restore.sa_handler = SIG_DFL;
            ::sigemptyset(&restore.sa_mask);
            ::sigaction(signalNumber, &restore, nullptr);
            ::kill(::getpid(), signalNumber);
        }
    }
}

bool installLocked()
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    const int flags = ::fcntl(ends[1], F_GETFL);
    ::fcntl(ends[1], F_SETFL, flags | O_NONBLOCK);
    pipeReadEnd = ends[0];
    pipeWriteEnd = ends[1];
    try {
        // The control thread must not take the chain's signals itself: a
        // default-action re-raise is then delivered to another thread while
        // this one is still able to run. Blocking them here (and unblocking
        // in the caller) keeps every delivery on the loop threads.
        sigset_t chainSet;
        sigset_t previous;
        ::sigemptyset(&chainSet);
        for (const int signalNumber : kChainSignals) {
            ::sigaddset(&chainSet, signalNumber);
        }
        ::pthread_sigmask(SIG_BLOCK, &chainSet, &previous);
        std::thread control(controlThreadMain);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        control.detach();
    } catch (...) {
        return false;
    }
    bool ok = true;
    for (const int signalNumber : kChainSignals) {
        struct sigaction action{};
        action.sa_handler = onChainSignal;
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        if (::sigaction(signalNumber, &action, nullptr) != 0) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

bool addConsoleControlHandler(ConsoleControlHandler handler)
{
    Chain& c = chain();
    std::lock_guard<std::mutex> hold(c.mutex);
    if (handler != nullptr) {
        c.handlers.push_back(handler);
    }
    if (!c.installed) {
        c.installed = true;
        c.installOk = installLocked();
    }
    return c.installOk;
}

bool dispatchConsoleControl(int controlType)
{
    std::vector<ConsoleControlHandler> handlers;
    {
        Chain& c = chain();
        std::lock_guard<std::mutex> hold(c.mutex);
        handlers = c.handlers;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        if ((*it)(controlType)) {
            return true;
        }
    }
    return false;
}

int consoleControlTypeOfSignal(int signalNumber) noexcept
{
    switch (signalNumber) {
    case SIGINT:
        return kConsoleCtrlC;
    case SIGQUIT:
        return kConsoleCtrlBreak;
    case SIGHUP:
        return kConsoleClose;
    case SIGTERM:
        return kConsoleShutdown;
    default:
        return -1;
    }
}

}  // namespace ry::plat
