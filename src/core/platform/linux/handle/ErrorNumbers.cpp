#include "core/platform/handle/ErrorNumbers.h"

#include <cerrno>
#include <netdb.h>

namespace ry::plat {

int systemErrorNumber(int err, ExistForm exist) noexcept
{
    switch (err) {
    case 0: return 0;
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EISDIR: return 5;
    case EBADF: return 6;
    case ENOMEM: return 8;
    case EXDEV: return 17;
    case EROFS: return 19;
    // The only EAGAIN a file operation reports is a refused non-blocking lock.
    case EAGAIN: return 32;
    case ENOTSUP: return 50;
    case EEXIST: return exist == ExistForm::FileExists ? 80 : 183;
    case EINVAL: return 87;
    case EPIPE: return 109;
    case ENOSPC: return 112;
    case ENOTEMPTY: return 145;
    case EBUSY: return 170;
    case ENOEXEC: return 193;
    case ENAMETOOLONG: return 206;
    case ETIMEDOUT: return 1460;
    default: return err;
    }
}

int socketErrorNumber(int err) noexcept
{
    switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ECONNABORTED: return 10053;
    case ECONNRESET:
    case EPIPE: return 10054;
    case ENOBUFS: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTUNREACH: return 10065;
    default: return err;
    }
}

int resolverErrorNumber(int eai) noexcept
{
    switch (eai) {
    case 0: return 0;
    case EAI_NONAME: return 11001;
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    // glibc answers EAI_ADDRFAMILY where the name exists without an address
    // of the asked family, the case the other side reports as "no data".
    case EAI_ADDRFAMILY:
    case EAI_NODATA: return 11004;
    case EAI_FAMILY: return 10047;
    case EAI_SERVICE: return 10109;
    case EAI_BADFLAGS: return 10022;
    case EAI_MEMORY: return 8;
    case EAI_SYSTEM: return socketErrorNumber(errno);
    default: return eai;
    }
}

int lastError(ExistForm exist) noexcept
{
    return systemErrorNumber(errno, exist);
}

int lastSocketError() noexcept
{
    return socketErrorNumber(errno);
}

}  // namespace ry::plat
