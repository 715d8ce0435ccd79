// Stream buffers over files opened close-on-exec, for the framework's file
// device.
//
// The standard file streams open without O_CLOEXEC, so a child started while
// a file is open would inherit it. openFileStreamBuffer opens the descriptor
// itself and hands it to a std::filebuf, which then owns it: closing or
// destroying the buffer closes the descriptor. The buffer behaves like any
// std::filebuf opened in the matching mode (no CR/LF translation on Linux).
//
// Safe on any thread; a buffer is used by one thread at a time.
#pragma once

#include <fstream>
#include <memory>
#include <string_view>

namespace ry::plat {

enum class FileStreamMode {
    Read,      // O_RDONLY; the file must exist
    Truncate,  // O_WRONLY|O_CREAT|O_TRUNC, created 0666 before the umask
    Append,    // O_WRONLY|O_CREAT|O_APPEND, created 0666 before the umask
    ReadWrite,          // O_RDWR; the file must exist
    ReadWriteTruncate,  // O_RDWR|O_CREAT|O_TRUNC, created 0666 before the umask
    ReadAppend,         // O_RDWR|O_CREAT|O_APPEND, created 0666 before the umask
    // O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600 whatever the umask. Fails
    // with EEXIST when anything (a symbolic link included) has the name.
    ExclusivePrivate,
    // O_WRONLY|O_APPEND; a missing file is created with mode 0600 whatever
    // the umask, an existing one is used as it is (its mode untouched).
    AppendPrivate,
};

// An open buffer over `path` (its bytes exactly, a NUL inside refused), or
// null when the file cannot be opened (missing, a directory, refused, empty
// path); errno tells why.
std::unique_ptr<std::filebuf> openFileStreamBuffer(std::string_view path, FileStreamMode mode);

}  // namespace ry::plat
