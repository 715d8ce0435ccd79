// What the HTTP test and bench servers write alike into their JSON answers:
// the process's own descriptors, resident size and CPU time, read from /proc,
// as the members they add to /stats (,"fds":N,"rssKiB":N,"cpuMs":N, leading
// comma included), and a text as a JSON string.
//
// Test and bench support only (reads /proc directly). Any thread.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

inline std::string processFigures()
{
    int fds = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++fds;
        ::closedir(dir);
        --fds;  // the directory's own descriptor
    }
    long rssKiB = 0;
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                rssKiB = std::atol(line.c_str() + 6);
    }
    unsigned long long ticks = 0;
    {
        std::ifstream stat("/proc/self/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = all.rfind(')');
        if (close != std::string::npos) {
            std::istringstream fields(all.substr(close + 2));
            std::string field;
            for (int index = 3; fields >> field; ++index) {
                if (index == 14 || index == 15)
                    ticks += std::strtoull(field.c_str(), nullptr, 10);
                if (index == 15)
                    break;
            }
        }
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    return ",\"fds\":" + std::to_string(fds) + ",\"rssKiB\":" + std::to_string(rssKiB) +
           ",\"cpuMs\":" + std::to_string(hz > 0 ? ticks * 1000 / static_cast<unsigned long long>(hz) : 0);
}

inline std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}
