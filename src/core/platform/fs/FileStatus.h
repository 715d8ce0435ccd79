// Existence, type and size of a path.
//
// Paths are UTF-8 bytes; a path holding a NUL byte names nothing. Every query
// answers false or 0 on any failure and never logs. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ry::plat {

// Something is there, a dangling symbolic link included (the link itself).
bool pathExists(std::string_view path) noexcept;

// A directory is there, following symbolic links.
bool isDirectory(std::string_view path) noexcept;

// A regular file is there, following symbolic links.
bool isRegularFile(std::string_view path) noexcept;

// Something is there that is not a directory (files, links to files,
// dangling links, devices, sockets).
bool isNonDirectory(std::string_view path) noexcept;

// Size in bytes of what `path` names (following links); 0 for a directory
// and on failure.
std::uint64_t fileSize(std::string_view path) noexcept;

// The permission bits (mode & 07777) of what `path` names, following links;
// nullopt when there is nothing to read them from.
std::optional<std::uint32_t> permissionBits(std::string_view path) noexcept;

}  // namespace ry::plat
