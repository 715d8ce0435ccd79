#include "core/platform/fs/PathSafety.h"

#include "core/platform/fs/PrivateFile.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/linux/fs/CPath.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ry::plat {

int removeFile(std::string_view path) noexcept
{
    std::string name;
    if (path.empty() || !detail::toCPath(path, name))
        return systemErrorNumber(EINVAL);
    if (::unlink(name.c_str()) != 0)
        return systemErrorNumber(errno);
    return 0;
}

bool sameFile(std::string_view a, std::string_view b) noexcept
{
    std::string first;
    std::string second;
    if (a.empty() || b.empty() || !detail::toCPath(a, first) || !detail::toCPath(b, second))
        return false;
    struct stat sa {};
    struct stat sb {};
    if (::stat(first.c_str(), &sa) != 0 || ::stat(second.c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool ensurePrivateDirectory(std::string_view path) noexcept
{
    try {
        return preparePrivateFolder(path);
    } catch (...) {
        return false;
    }
}

int createExclusivePrivateFile(std::string_view path, UniqueFd& out) noexcept
{
    std::string name;
    if (path.empty() || !detail::toCPath(path, name))
        return systemErrorNumber(EINVAL);
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd)
        return systemErrorNumber(errno, ExistForm::FileExists);
    if (::fchmod(fd.get(), 0600) != 0) {
        const int err = errno;
        ::unlink(name.c_str());
        return systemErrorNumber(err);
    }
    out = std::move(fd);
    return 0;
}

}  // namespace ry::plat
