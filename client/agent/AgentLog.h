// AgentLog: the agent's own log (what the console shows and what
// "log/to_file" writes), apart from the framework logger.
//
// A line is the local time "HH:MM:SS", two blanks and the text. Each line
// goes to the publish callback (the "logLine" signal, which drops a line too
// long for its slot) and, while a log file is open, to the file with "\n".
// The file is opened for appending, close-on-exec, and created with mode
// 0600 (it holds addresses and machine names). Each line reaches the file
// (one write) before append returns, so a reader sees it at once and lines
// keep their order; write errors are ignored.
//
// Threads: one owner thread (the agent's); not shared.
#pragma once

#include "core/types/RyString.h"

#include <functional>
#include <memory>
#include <streambuf>

class AgentLog {
public:
    using Publish = std::function<void(const RyString& line)>;

    explicit AgentLog(Publish publish);
    ~AgentLog();
    AgentLog(const AgentLog&) = delete;
    AgentLog& operator=(const AgentLog&) = delete;

    // "HH:MM:SS  text" for the given clock fields.
    static RyString formatLine(int hour, int minute, int second, const RyString& text);

    // Writes one line stamped with the current local time.
    void append(const RyString& text);

    bool fileOpen() const noexcept { return file_ != nullptr; }
    // With no file open and a non-empty path: opens it and logs "Logging to
    // file: <path>", or "ERROR: Cannot open log file: <path>". Otherwise
    // nothing (a new path takes effect only after the file was closed).
    void openFile(const RyString& path);
    // When a file is open: flushes, closes and logs "File logging stopped".
    void stopFile();
    // Flushes and closes an open file without a line (teardown).
    void closeFile();

private:
    Publish publish_;
    std::unique_ptr<std::streambuf> file_;
};
