// Error numbers as the framework shows them.
//
// The framework's texts and signals carry Windows error numbers ("bind failed:
// 10048", "CreateProcess failed with error code: 2"). This is the one place that
// turns an errno (or a resolver code) into such a number; an errno the table
// does not list passes through unchanged. Pure functions, safe on any thread.
#pragma once

namespace ry::plat {

// Which Windows number EEXIST becomes: 80 where the caller mirrors an
// exclusive create or a no-overwrite copy, 183 everywhere else.
enum class ExistForm { AlreadyExists, FileExists };

// The system number of ENOMEM (the socket table passes ENOMEM through as 12).
inline constexpr int kOutOfMemory = 8;

// System (file, process, kernel object) number for errno `err`. EAGAIN gives
// 32, the number of a refused non-blocking file lock.
int systemErrorNumber(int err, ExistForm exist = ExistForm::AlreadyExists) noexcept;

// Socket number (the 10000 range) for errno `err`.
int socketErrorNumber(int err) noexcept;

// Number for a getaddrinfo() result `eai`; EAI_SYSTEM maps the current errno
// through socketErrorNumber.
int resolverErrorNumber(int eai) noexcept;

// A few words for a number of the tables above, for texts a user reads
// beside the number ("10061 connection refused"): "connection refused" for
// 10061, "permission denied" for 5 and 10013, "TLS failure" for the TLS
// layer's -2146893048, and so on; the empty text for a number without words.
const char* errorNumberWords(int number) noexcept;

// The calling thread's errno, mapped as above.
int lastError(ExistForm exist = ExistForm::AlreadyExists) noexcept;
int lastSocketError() noexcept;

}  // namespace ry::plat
