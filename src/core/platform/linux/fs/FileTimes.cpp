/*
 * Reads and sets file times as whole seconds since the Unix epoch. Reading uses statx, since plain
 * stat has no creation time on Linux.
 */
#include "core/platform/fs/FileTimes.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/linux/fs/CPath.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>

namespace ry::plat {

namespace {

// Times before 1970 have no unsigned form and become 0.
std::uint64_t seconds(const struct statx_timestamp& ts)
{
    return ts.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(ts.tv_sec);
}

struct timespec toTimespec(const std::uint64_t* value)
{
    struct timespec ts {};
    // UTIME_OMIT leaves this timestamp as it is, so a caller can change one time and pass null for
    // the other.
    if (value == nullptr) {
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    // Larger values are capped, because the cast to a signed time_t would make them negative.
    constexpr auto maxSeconds = static_cast<std::uint64_t>(std::numeric_limits<time_t>::max());
    ts.tv_sec = static_cast<time_t>(*value > maxSeconds ? maxSeconds : *value);
    return ts;
}

}  // namespace

int readFileTimes(std::string_view path, FileTimes& out)
{
    std::string cpath;
    if (!detail::toCPath(path, cpath))
        return systemErrorNumber(EINVAL);
    struct statx sx {};
    if (::statx(AT_FDCWD, cpath.c_str(), 0, STATX_ATIME | STATX_MTIME | STATX_BTIME, &sx) != 0)
        return lastError();
    // The mask tells whether the file system supplied a creation time; 0 stands for unknown.
    out.creation = (sx.stx_mask & STATX_BTIME) ? seconds(sx.stx_btime) : 0;
    out.lastAccess = seconds(sx.stx_atime);
    out.lastWrite = seconds(sx.stx_mtime);
    return 0;
}

bool setFileTimes(std::string_view path, const std::uint64_t* lastAccess,
                  const std::uint64_t* lastWrite)
{
    std::string cpath;
    if (!detail::toCPath(path, cpath))
        return false;
    const struct timespec times[2] = {toTimespec(lastAccess), toTimespec(lastWrite)};
    return ::utimensat(AT_FDCWD, cpath.c_str(), times, 0) == 0;
}

}  // namespace ry::plat
