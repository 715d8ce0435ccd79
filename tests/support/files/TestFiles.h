// Whole-file reads and writes for tests that prepare or inspect files beside
// the code under test (scripts to run, records a child or a crash left).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace ry::test {

// The file's bytes; "" when it is missing or unreadable.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file with `text`.
inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces the file with `text`, then sets `mode` (a script's exec bit).
inline void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

// The permission bits of what `path` names (a link is followed); 0 when it
// is missing, which no expected mode equals.
inline unsigned modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The permission bits of `path` itself, a link not followed; 0 when missing.
inline unsigned linkModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace ry::test
