#include "client/agent/AgentLog.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/fs/FileStreamBuffer.h"

#include <cstdio>

AgentLog::AgentLog(Publish publish) : publish_(std::move(publish)) {}

AgentLog::~AgentLog()
{
    closeFile();
}

RyString AgentLog::formatLine(int hour, int minute, int second, const RyString& text)
{
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", hour, minute, second);
    return RyString(stamp) + "  " + text;
}

void AgentLog::append(const RyString& text)
{
    const ry::plat::LocalTime now = ry::plat::localTime(ry::plat::wallClock100ns() / 10000000);
    const RyString line = formatLine(now.hour, now.minute, now.second, text);
    // The file first: publishing may park this fiber on the signal's lock,
    // and lines of other fibers must not overtake this one in the file.
    if (file_) {
        file_->sputn(line.data(), static_cast<std::streamsize>(line.size()));
        file_->sputc('\n');
        // The file is the record a user tails while the agent runs, and the
        // lines before a crash matter most; the agent writes a few lines a
        // second at most, so a write per line costs nothing that counts.
        file_->pubsync();
    }
    if (publish_)
        publish_(line);
}

void AgentLog::openFile(const RyString& path)
{
    if (file_ || path.isEmpty())
        return;
    file_ = ry::plat::openFileStreamBuffer(path.view(), ry::plat::FileStreamMode::AppendPrivate);
    if (file_)
        append("Logging to file: " + path);
    else
        append("ERROR: Cannot open log file: " + path);
}

void AgentLog::stopFile()
{
    if (!file_)
        return;
    closeFile();
    append("File logging stopped");
}

void AgentLog::closeFile()
{
    if (!file_)
        return;
    file_->pubsync();
    file_.reset();
}
