/*
 * Turns path text into native, absolute form. Apart from asking for the working directory it never
 * touches the file system, so links are not resolved and paths need not exist.
 */
#include "core/platform/fs/PathNames.h"

#include <cerrno>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace ry::plat {

namespace {

std::string workingDirectory()
{
    std::vector<char> buffer(512);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr)
            return std::string(buffer.data());
        // The directory may be longer than PATH_MAX; grow until it fits.
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return std::string();
        // The limit is tested before doubling, so sizes run from 512 bytes up to a last try with 2
        // MiB.
        buffer.resize(buffer.size() * 2);
    }
}

bool isTrimmed(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string toNativeSeparators(std::string_view path)
{
    std::string out(path);
    for (char& c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

bool isAbsolutePath(std::string_view path) noexcept
{
    return !path.empty() && path.front() == '/';
}

std::string currentDirectory()
{
    std::string dir = workingDirectory();
    // The root is already "/" and gets no second slash; an empty result still means failure.
    if (!dir.empty() && dir.back() != '/')
        dir.push_back('/');
    return dir;
}

std::string absolutePath(std::string_view path)
{
    // Purely textual: "/a/b/../c" becomes "/a/c" even if b is a link.
    if (isAbsolutePath(path))
        return std::filesystem::path(path).lexically_normal().string();
    const std::string base = workingDirectory();
    // With no known base the path comes back unchanged and may still be relative.
    if (base.empty())
        return std::string(path);
    if (path.empty())
        return base;
    std::filesystem::path joined = std::filesystem::path(base) / std::filesystem::path(path);
    return joined.lexically_normal().string();
}

std::string toLongPath(std::string_view path)
{
    std::size_t begin = 0;
    std::size_t end = path.size();
    while (begin < end && isTrimmed(path[begin]))
        ++begin;
    while (end > begin && isTrimmed(path[end - 1]))
        --end;
    if (begin == end)
        return std::string();
    // With /home as working directory, " dir\file " becomes "/home/dir/file".
    std::string text = toNativeSeparators(path.substr(begin, end - begin));
    return isAbsolutePath(text) ? text : absolutePath(text);
}

}  // namespace ry::plat
