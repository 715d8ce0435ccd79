/*
 * Shares a counting semaphore between processes through a page in a mapped object file. The
 * creator stores the count and the maximum there; a later opener's own values are ignored.
 * release() adds units up to that maximum, and the acquire calls take them. A unit has no owner,
 * so one taken by a process that dies is not given back.
 */
#include "core/platform/ipc/NamedSemaphore.h"

#include "core/platform/clock/Clock.h"

#include <cerrno>
#include <climits>
#include <semaphore.h>
#include <time.h>

namespace ry::plat {

namespace {

constexpr std::uint64_t kSemaphorePageSize = 4096;
constexpr std::uint32_t kLargestMaximum = 0x7FFFFFFF;
static_assert(SEM_VALUE_MAX == kLargestMaximum);

struct SemaphorePage {
    sem_t semaphore;
    std::uint32_t maximum;  // fixed by the creator, like the count it started with
};
static_assert(sizeof(SemaphorePage) <= kSemaphorePageSize);

struct InitialValues {
    std::uint32_t count;
    std::uint32_t maximum;
};

bool initialiseSemaphore(void* view, void* context)
{
    auto* page = static_cast<SemaphorePage*>(view);
    const auto* values = static_cast<const InitialValues*>(context);
    page->maximum = values->maximum;
    // The 1 makes the semaphore usable from every process that maps the page.
    return ::sem_init(&page->semaphore, 1, values->count) == 0;
}

}  // namespace

IpcOpenResult NamedSemaphore::open(std::string_view name, std::uint32_t initialCount, std::uint32_t maximumCount)
{
    InitialValues values{};
    // The maximum is clamped first because the count is clamped against it: count 5 with maximum 3
    // starts at 3.
    values.maximum = maximumCount > kLargestMaximum ? kLargestMaximum : maximumCount;
    values.count = initialCount > values.maximum ? values.maximum : initialCount;
    return file_.open(name, IpcObjectKind::Semaphore, kSemaphorePageSize, &initialiseSemaphore, &values);
}

std::uint32_t NamedSemaphore::release(std::uint32_t n) noexcept
{
    auto* page = static_cast<SemaphorePage*>(file_.view());
    if (!page)
        return 0;
    std::uint32_t released = 0;
    for (; released < n; ++released) {
        int current = 0;
        // sem_post knows only SEM_VALUE_MAX, so the object's own maximum is compared before each
        // post. With maximum 3 and count 2, release(5) posts once and returns 1 if nobody else
        // acts meanwhile.
        if (::sem_getvalue(&page->semaphore, &current) == 0 &&
            static_cast<std::uint32_t>(current) >= page->maximum)
            break;
        if (::sem_post(&page->semaphore) != 0)
            break;  // EOVERFLOW: at SEM_VALUE_MAX
    }
    return released;
}

bool NamedSemaphore::tryAcquire() noexcept
{
    auto* page = static_cast<SemaphorePage*>(file_.view());
    if (!page)
        return false;
    while (::sem_trywait(&page->semaphore) != 0) {
        // EINTR tries again; EAGAIN, a count of zero, ends with false.
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool NamedSemaphore::acquireWithin(std::uint32_t timeoutMs) noexcept
{
    auto* page = static_cast<SemaphorePage*>(file_.view());
    if (!page)
        return false;
    // One absolute deadline serves all rounds, so signals do not lengthen the wait. With timeoutMs
    // 0 a unit that is there is still taken.
    const std::int64_t deadline = steadyNanoseconds() + static_cast<std::int64_t>(timeoutMs) * 1000000LL;
    timespec abs{};
    abs.tv_sec = static_cast<time_t>(deadline / 1000000000LL);
    abs.tv_nsec = static_cast<long>(deadline % 1000000000LL);
    while (::sem_clockwait(&page->semaphore, CLOCK_MONOTONIC, &abs) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

int NamedSemaphore::value() const noexcept
{
    auto* page = static_cast<SemaphorePage*>(file_.view());
    // -1 stands for not open or unreadable, as a real count is not negative here.
    if (!page)
        return -1;
    int current = 0;
    if (::sem_getvalue(&page->semaphore, &current) != 0)
        return -1;
    return current;
}

}  // namespace ry::plat
