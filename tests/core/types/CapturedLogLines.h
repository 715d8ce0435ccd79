// Collects the log lines written while it lives whose text contains a given
// category, for tests that check a failure's error line.
#pragma once

#include "core/base/RyLogger.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CapturedLogLines {
public:
    explicit CapturedLogLines(std::string category) : category_(std::move(category))
    {
        id_ = RyLogger::instance().addCallback([this](const std::string& line) {
            if (line.find(category_) == std::string::npos)
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~CapturedLogLines() { RyLogger::instance().removeCallback(id_); }
    CapturedLogLines(const CapturedLogLines&) = delete;
    CapturedLogLines& operator=(const CapturedLogLines&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    std::size_t count() const { return lines().size(); }
    // True when exactly one line was captured and it contains text.
    bool onlyLineContains(const std::string& text) const
    {
        const auto all = lines();
        return all.size() == 1 && all.front().find(text) != std::string::npos;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    std::string category_;
    std::int64_t id_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
