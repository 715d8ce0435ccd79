// The python SSE reader (tests/peers/sse_client.py) run on a thread of its
// own against the launcher's log stream, its output parsed once it ended.
#pragma once

#include "core/types/RyJsonObject.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace launchtest {

// The SSE reader's output lines that are JSON objects, parsed.
std::vector<RyJsonObject> sseRows(const std::string& output);

class SseReader {
public:
    SseReader(std::uint16_t port, const std::vector<std::string>& options);
    ~SseReader();
    SseReader(const SseReader&) = delete;
    SseReader& operator=(const SseReader&) = delete;

    bool done() const { return done_.load(); }
    // Ends a reader that has nothing more to tell (one that never reads
    // sees no close while the bytes before the server's FIN sit unsent).
    void stop();
    // Both wait for the reader to end.
    std::vector<RyJsonObject> rows();
    std::string output();

private:
    std::thread thread_;
    std::string output_;
    std::atomic<bool> done_{false};
    std::atomic<int> pid_{0};
};

}  // namespace launchtest
