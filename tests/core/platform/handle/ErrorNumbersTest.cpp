/*
 * Pins the translation of errno and resolver codes into the numbers the rest of the program
 * reports, and of those numbers into words. There are separate tables for system, socket and
 * resolver errors, and the same errno can come out differently in each: EBADF is 6 as a system
 * error but 10009 as a socket error. Codes without an entry come back unchanged. The last tests
 * tie the parts together: errno feeds the "last error" functions, and numbers the tables produce
 * must have words.
 */
#include "core/platform/handle/ErrorNumbers.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <netdb.h>

using namespace ry::plat;

namespace {

struct Mapping {
    const char* name;
    int from;
    int expected;
};

}  // namespace

TEST(ErrorNumbersTest, SystemTable)
{
    // Several errno values may share one number: EACCES, EPERM and EISDIR all become 5, so the
    // translation cannot be reversed. The last two rows expect the input itself back.
    const Mapping rows[] = {
        {"success", 0, 0},          {"ENOENT", ENOENT, 2},       {"ENOTDIR", ENOTDIR, 3},
        {"EMFILE", EMFILE, 4},      {"ENFILE", ENFILE, 4},       {"EACCES", EACCES, 5},
        {"EPERM", EPERM, 5},        {"EISDIR", EISDIR, 5},       {"EBADF", EBADF, 6},
        {"ENOMEM", ENOMEM, 8},      {"EXDEV", EXDEV, 17},        {"EROFS", EROFS, 19},
        {"EAGAIN", EAGAIN, 32},     {"ENOTSUP", ENOTSUP, 50},    {"EEXIST", EEXIST, 183},
        {"EINVAL", EINVAL, 87},     {"EPIPE", EPIPE, 109},       {"ENOSPC", ENOSPC, 112},
        {"ENOTEMPTY", ENOTEMPTY, 145}, {"EBUSY", EBUSY, 170},    {"ENOEXEC", ENOEXEC, 193},
        {"ENAMETOOLONG", ENAMETOOLONG, 206}, {"ETIMEDOUT", ETIMEDOUT, 1460},
        {"unlisted ELOOP passes through", ELOOP, ELOOP},
        {"unlisted ECONNREFUSED passes through", ECONNREFUSED, ECONNREFUSED},
    };
    for (const Mapping& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(systemErrorNumber(row.from), row.expected);
    }
}

TEST(ErrorNumbersTest, ExistingEntryHasTwoForms)
{
    // Without a form argument EEXIST is treated as AlreadyExists and gives 183; callers that need
    // 80 must ask for FileExists.
    EXPECT_EQ(systemErrorNumber(EEXIST), 183);
    EXPECT_EQ(systemErrorNumber(EEXIST, ExistForm::AlreadyExists), 183);
    EXPECT_EQ(systemErrorNumber(EEXIST, ExistForm::FileExists), 80);
    // The form only concerns EEXIST.
    EXPECT_EQ(systemErrorNumber(ENOENT, ExistForm::FileExists), 2);
}

TEST(ErrorNumbersTest, SocketTable)
{
    // EAGAIN and EWOULDBLOCK are the same value on Linux and must agree here. EPIPE joins
    // ECONNRESET at 10054, although the system table gives it 109.
    const Mapping rows[] = {
        {"success", 0, 0},
        {"EINTR", EINTR, 10004},
        {"EBADF", EBADF, 10009},
        {"EACCES", EACCES, 10013},
        {"EINVAL", EINVAL, 10022},
        {"EMFILE", EMFILE, 10024},
        {"EAGAIN", EAGAIN, 10035},
        {"EWOULDBLOCK", EWOULDBLOCK, 10035},
        {"EINPROGRESS", EINPROGRESS, 10036},
        {"EALREADY", EALREADY, 10037},
        {"ENOTSOCK", ENOTSOCK, 10038},
        {"EMSGSIZE", EMSGSIZE, 10040},
        {"EOPNOTSUPP", EOPNOTSUPP, 10045},
        {"EAFNOSUPPORT", EAFNOSUPPORT, 10047},
        {"EADDRINUSE", EADDRINUSE, 10048},
        {"EADDRNOTAVAIL", EADDRNOTAVAIL, 10049},
        {"ENETDOWN", ENETDOWN, 10050},
        {"ENETUNREACH", ENETUNREACH, 10051},
        {"ECONNABORTED", ECONNABORTED, 10053},
        {"ECONNRESET", ECONNRESET, 10054},
        {"EPIPE", EPIPE, 10054},
        {"ENOBUFS", ENOBUFS, 10055},
        {"EISCONN", EISCONN, 10056},
        {"ENOTCONN", ENOTCONN, 10057},
        {"ETIMEDOUT", ETIMEDOUT, 10060},
        {"ECONNREFUSED", ECONNREFUSED, 10061},
        {"EHOSTUNREACH", EHOSTUNREACH, 10065},
        {"unlisted ENOENT passes through", ENOENT, ENOENT},
    };
    for (const Mapping& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(socketErrorNumber(row.from), row.expected);
    }
}

TEST(ErrorNumbersTest, ResolverTable)
{
    // Some rows reuse numbers from the other tables: EAI_FAMILY gives the socket table's 10047,
    // and EAI_MEMORY gives 8, as ENOMEM does in the system table.
    const Mapping rows[] = {
        {"success", 0, 0},
        {"EAI_NONAME", EAI_NONAME, 11001},
        {"EAI_AGAIN", EAI_AGAIN, 11002},
        {"EAI_FAIL", EAI_FAIL, 11003},
        {"EAI_NODATA", EAI_NODATA, 11004},
        {"EAI_ADDRFAMILY", EAI_ADDRFAMILY, 11004},
        {"EAI_FAMILY", EAI_FAMILY, 10047},
        {"EAI_SERVICE", EAI_SERVICE, 10109},
        {"EAI_BADFLAGS", EAI_BADFLAGS, 10022},
        {"EAI_MEMORY", EAI_MEMORY, 8},
        {"unlisted EAI_OVERFLOW passes through", EAI_OVERFLOW, EAI_OVERFLOW},
    };
    for (const Mapping& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resolverErrorNumber(row.from), row.expected);
    }
}

TEST(ErrorNumbersTest, SystemResolverErrorAndLastErrorReadErrno)
{
    // EAI_SYSTEM says the real cause is in errno, so the result is the socket number for
    // ECONNREFUSED. The next check reads the same errno, so the first call must leave it intact.
    errno = ECONNREFUSED;
    EXPECT_EQ(resolverErrorNumber(EAI_SYSTEM), 10061);
    EXPECT_EQ(lastSocketError(), 10061);
    // The system table applies here, and lastError passes the form on: one errno gives 183 by
    // default and 80 for FileExists.
    errno = EEXIST;
    EXPECT_EQ(lastError(), 183);
    EXPECT_EQ(lastError(ExistForm::FileExists), 80);
    errno = ENOENT;
    EXPECT_EQ(lastError(), 2);
}

TEST(ErrorNumbersTest, EveryMappedNumberHasWordsAndOthersHaveNone)
{
    // Numbers without words must give an empty string rather than null, since EXPECT_STREQ tells
    // the two apart.
    const struct {
        int number;
        const char* words;
    } rows[] = {
        {10061, "connection refused"}, {10054, "connection reset"}, {10060, "timed out"},
        {5, "permission denied"},      {2, "not found"},            {11001, "host not found"},
        {-2146893048, "TLS failure"},  {0, ""},                     {-7, ""},
        {999999, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.number);
        EXPECT_STREQ(errorNumberWords(row.number), row.words);
    }
    // Whatever the tables make of an errno they list has words.
    for (int err = 1; err < 135; ++err) {
        SCOPED_TRACE(err);
        for (const int number : {systemErrorNumber(err), socketErrorNumber(err)}) {
            // Only translated numbers are checked, as an unchanged one may be unlisted. ENOENT is
            // 2 both before and after, so it is skipped here and covered by the rows above.
            if (number != err)
                EXPECT_STRNE(errorNumberWords(number), "") << number;
        }
    }
    // EAI_ADDRFAMILY needs no entry of its own because it shares 11004 with EAI_NODATA.
    for (const int eai : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA, EAI_FAMILY, EAI_SERVICE, EAI_BADFLAGS}) {
        SCOPED_TRACE(eai);
        EXPECT_STRNE(errorNumberWords(resolverErrorNumber(eai)), "");
    }
}
