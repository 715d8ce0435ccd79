/*
 * Translates errno values and name lookup results into one separate set of numbers, and gives
 * short English words for them. File and socket errors have their own tables because the same
 * errno can mean different things: EAGAIN becomes 32 for a file but 10035 for a socket. The lookup
 * table falls back on the socket table when the resolver reports a system error. lastError and
 * lastSocketError apply the tables to the calling thread's errno, so they must run before another
 * call can change it.
 */
#include "core/platform/handle/ErrorNumbers.h"

#include <cerrno>
#include <netdb.h>

namespace ry::plat {

// For errors from file and general system calls. Several errno values may share one number, so the
// mapping cannot be reversed: 5 may have come from EACCES, EPERM or EISDIR.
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
    // The caller picks which of two numbers an existing target gets, since errno alone cannot tell
    // the cases apart; both read "already exists".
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

// For errors from socket calls. Some values differ from the file table on purpose: EINVAL is 10022
// here and 87 there, and EPIPE is 10054 here and 109 there.
int socketErrorNumber(int err) noexcept
{
    switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both, and a separate
    // label would not compile.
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
    // Writing to a connection the peer has closed may give either error, so both are reported as a
    // reset.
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

// Takes the return value of a lookup such as getaddrinfo, not errno; these codes have their own
// numbering and must not be passed to the other two tables.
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
    // Shares its number with EAFNOSUPPORT in the socket table, so both get the same words.
    case EAI_FAMILY: return 10047;
    case EAI_SERVICE: return 10109;
    case EAI_BADFLAGS: return 10022;
    // Uses the number the file table gives ENOMEM, so it reads "out of memory".
    case EAI_MEMORY: return 8;
    // EAI_SYSTEM says only that the cause is in errno, so nothing may disturb errno between the
    // lookup and this call.
    case EAI_SYSTEM: return socketErrorNumber(errno);
    default: return eai;
    }
}

// Expects a number already translated by the tables above, not a raw errno. The result is a string
// literal, so it stays valid and must not be freed; an unknown number gives an empty string, never
// null.
const char* errorNumberWords(int number) noexcept
{
    switch (number) {
    case 2: return "not found";
    case 3: return "path not found";
    case 4: return "too many open files";
    case 5: return "permission denied";
    case 6: return "bad descriptor";
    case 8: return "out of memory";
    case 17: return "not on the same device";
    case 19: return "read-only file system";
    case 32: return "in use";
    case 50: return "not supported";
    case 80:
    case 183: return "already exists";
    case 87: return "invalid argument";
    case 109: return "broken pipe";
    case 112: return "no space left";
    case 145: return "directory not empty";
    case 170: return "busy";
    case 193: return "not an executable";
    case 206: return "name too long";
    case 1460: return "timed out";
    case 10004: return "interrupted";
    case 10009: return "bad socket";
    case 10013: return "permission denied";
    case 10022: return "invalid argument";
    case 10024: return "too many open sockets";
    case 10035: return "would block";
    case 10036: return "in progress";
    case 10037: return "already in progress";
    case 10038: return "not a socket";
    case 10040: return "message too long";
    case 10045: return "operation not supported";
    case 10047: return "address family not supported";
    case 10048: return "address in use";
    case 10049: return "address not available";
    case 10050: return "network down";
    case 10051: return "network unreachable";
    case 10053: return "connection aborted";
    case 10054: return "connection reset";
    case 10055: return "no buffer space";
    case 10056: return "already connected";
    case 10057: return "not connected";
    case 10060: return "timed out";
    case 10061: return "connection refused";
    case 10065: return "host unreachable";
    case 10109: return "service not known";
    case 11001: return "host not found";
    case 11002: return "name lookup failed for now";
    case 11003: return "name lookup failed";
    case 11004: return "no address for the name";
    // The TLS layer's one failure number (set-up, handshake, verification).
    case -2146893048: return "TLS failure";
    default: return "";
    }
}

// exist matters only when errno is EEXIST.
int lastError(ExistForm exist) noexcept
{
    return systemErrorNumber(errno, exist);
}

int lastSocketError() noexcept
{
    return socketErrorNumber(errno);
}

}  // namespace ry::plat
