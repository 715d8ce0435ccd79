// Seeded log lines shaped like the agent's: "hh:mm:ss  " and a mix of the
// log highlighter's keywords, numbers and addresses, 60..120 bytes, one line
// in twenty holding a multi-byte character. The same seed gives the same
// lines on every run and in every row of the bench.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace ry::bench {

inline std::vector<std::string> generateLogLines(int count, std::uint32_t seed = 20261216)
{
    static const char* const kWords[] = {"VPN TX",   "VPN RX", "UDP Mesh", "ERROR",   "connected", "ready",
                                         "peer",     "bytes",  "frame",    "session", "relay",     "Disconnected",
                                         "WSS Mesh", "RTSP",   "DISCOVERY"};
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(count));
    char stamp[16];
    for (int i = 0; i < count; ++i) {
        const int seconds = i / 10;
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d  ", (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60);
        std::string line = stamp;
        const std::size_t target = 60 + random() % 61;
        const bool multiByte = random() % 20 == 0;
        while (line.size() < target) {
            switch (random() % 4) {
            case 0:
            case 1: line += kWords[random() % (sizeof kWords / sizeof kWords[0])]; break;
            case 2: line += std::to_string(random() % 1000000); break;
            default:
                line += "10." + std::to_string(random() % 256) + "." + std::to_string(random() % 256) + "." +
                        std::to_string(random() % 256);
                break;
            }
            line += ' ';
        }
        line.resize(target);
        if (multiByte)
            line.replace(target - 3, 2, "\xc3\xa9");
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace ry::bench
