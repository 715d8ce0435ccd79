/*
 * Appends diagnostic lines to a file after checking the file it has really opened, and supplies
 * the folder and time-of-day text from which a caller can build the path and the line.
 */
#include "core/platform/gui/PrivateLog.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace ry::plat::gui {

std::string temporaryFolder()
{
    const char* folder = std::getenv("TMPDIR");
    return folder != nullptr && folder[0] != '\0' ? std::string(folder) : std::string("/tmp");
}

bool appendPrivateLine(const std::string& path, const std::string& line) noexcept
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    bool written = false;
    // The check reads the open descriptor, not the path, so replacing the file after the open
    // cannot change what was checked.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    ::close(fd);
    return written;
}

std::string localTimeOfDayText()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    // No zero padding: 09:05:03 and 7 ms reads "9:5:3.7".
    return std::to_string(local.tm_hour) + ":" + std::to_string(local.tm_min) + ":" + std::to_string(local.tm_sec) +
           "." + std::to_string(now.tv_nsec / 1000000);
}

}  // namespace ry::plat::gui
