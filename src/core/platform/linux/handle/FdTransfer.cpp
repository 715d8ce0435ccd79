/*
 * Loops over read, write and pwrite until a whole buffer has moved, the input ends or an error
 * stops it. With a size of 0 neither loop runs, so the result is 0 and the data pointer is not
 * used.
 */
#include "core/platform/linux/handle/FdTransfer.h"

#include <cerrno>

#include <unistd.h>

namespace ry::plat::detail {

int writeAll(int fd, const void* data, std::size_t size, std::int64_t offset) noexcept
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = offset < 0 ? ::write(fd, p, size) : ::pwrite(fd, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        // A partial write moves all three on: if 4 of 10 bytes at offset 100 are taken, the next
        // call writes 6 bytes at 104.
        p += n;
        size -= static_cast<std::size_t>(n);
        if (offset >= 0)
            offset += n;
    }
    return 0;
}

int readExactly(int fd, void* out, std::size_t size, std::size_t* got) noexcept
{
    auto* p = static_cast<char*>(out);
    std::size_t done = 0;
    int result = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = errno;
            break;
        }
        if (n == 0) {
            result = ENODATA;
            break;
        }
        // Short reads add up here, so a pipe that delivers in pieces still fills the buffer.
        done += static_cast<std::size_t>(n);
    }
    if (got != nullptr)
        *got = done;
    return result;
}

}  // namespace ry::plat::detail
