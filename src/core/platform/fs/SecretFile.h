// The file steps behind the framework's secret files: a whole-file read that
// reports which step failed, a private replacement, removal where a missing
// file counts as removed, and narrowing a folder to its owner.
//
// Paths are UTF-8 bytes; a path holding a NUL byte fails at the first step.
// Safe on any thread; no state. Buffers that held file bytes are wiped before
// they are released or emptied.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ry::plat {

enum class SecretFileRead { Ok, OpenFailed, SizeFailed, ReadFailed };

// Secret files are small; a larger file is refused as a failed read rather
// than read whole into memory.
constexpr std::size_t kMaxSecretFileSize = 64u * 1024u * 1024u + 64u;

// Reads the whole of `path` into `blob` (its earlier content is wiped first):
// open (O_RDONLY), then the size (fstat), then reads until that many bytes
// are in or a read gives 0 (a file that shrank meanwhile keeps zero bytes at
// the end). On failure `blob` is wiped and empty: OpenFailed (missing,
// refused), SizeFailed (fstat failed, or not a regular file), ReadFailed (a
// read failed, or the file is larger than kMaxSecretFileSize). With
// `errorNumber` given it receives the errno of the failed step (ENOENT: no
// file at `path`, the one failure that means "never stored"), 0 on success.
SecretFileRead readSecretFile(std::string_view path, std::string& blob, int* errorNumber = nullptr) noexcept;

enum class SecretFileWrite { Ok, OpenFailed, WriteFailed };

// Replaces `path` durably with `blob`, mode 0600 (see replaceFileDurably): on
// any failure the earlier file is left whole and no temporary file remains.
// OpenFailed when the new file could not be made in the folder (missing or
// unwritable folder, read-only file system, no descriptors, bad path);
// WriteFailed for every later step (writing, flushing, renaming into place,
// a directory standing at `path`).
SecretFileWrite writeSecretFile(std::string_view path, std::string_view blob) noexcept;

// Unlinks `path`. True when it is gone afterwards: removed now, or there was
// nothing (ENOENT). False for any other refusal (a directory there included).
bool removeSecretFile(std::string_view path) noexcept;

// Sets the permission bits of the directory `path` to 0700 unless they are
// already; false when it is not a directory or the change is refused.
bool restrictFolderToOwner(std::string_view path) noexcept;

}  // namespace ry::plat
