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

// Replaces the file with `text`, then sets `mode` (a script's exec bit).
inline void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}

}  // namespace ry::test
