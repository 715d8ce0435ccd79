// The process logger: one per process, reached through RyLogger::instance().
//
// A statement (RY_LOG_* in RyLogStream.h) is shown when its category and level
// pass the rules; the logger then normalises the message, builds a text line
//     "[hhmmss.uuuuuu] [WARNING] [category] message\n"
// and a JSON line
//     {"type":"log","level":"WARNING","category":"...","appName":"...","version":"...","message":"..."}\n
// and hands them to its sinks: the console (Debug to standard output, every
// other level to standard error), an append-only log file, a TCP socket that
// receives JSON lines, and registered callbacks that receive the text line.
// Sink failures are never reported; each only skips that sink for that line.
//
// Rules come from the environment variable "RY_LOGGING_RULES" (or, when that
// is unset or empty, "RY_DEBUG_RULES"), read once when the logger is created:
// entries "pattern[.level]=value" separated by ';' or new lines, '*' the only
// wildcard, the last matching entry winning. Without a matching rule Debug is
// hidden and every other level shown; an empty category is always shown.
//
// Threads: any thread may log. Lines from different threads never interleave
// within a sink. Callbacks run on the writing thread after the logger's lock
// is released, in registration order; they may log and add or remove
// callbacks. The setters are meant for start-up but are safe at any time.
//
// Lifetime: the logger is created on first use and never destroyed, so code
// run from atexit handlers and static destructors can still log.
#pragma once

#include "core/platform/sock/BlockingTcpClient.h"
#include "core/base/RyLogContext.h"
#include "core/base/RyLogLevel.h"
#include "core/base/RyMutex.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ry::plat {
class RegexPattern;
}

// One parsed rule entry.
struct RyLogRule {
    std::string pattern;        // '*' matches any run of characters
    std::uint8_t levelMask = 0; // Debug 1, Warning 2, Error (and any other level) 4
    bool enabled = false;
};

class RyLogger {
public:
    using Callback = std::function<void(const std::string& line)>;

    // The process logger, created on the first call (thread-safe).
    static RyLogger& instance();

    // True when a statement of `category` at `level` would be shown. A null
    // or empty category is always enabled. Levels other than Debug and
    // Warning follow the Error rules and default.
    bool isEnabled(const char* category, RyLogLevel level) const;

    // The whole output pipeline for one statement; `message` is UTF-8 bytes.
    // Never throws for sink failures; a throwing callback is stopped there and
    // the next callback still runs. A statement written from inside the
    // logger's own output (a callback excepted) is dropped.
    void write(const RyLogContext& context, std::string_view message);

    // Start-up configuration. A null name gives an empty application name.
    void setAppName(const char* name);
    void setVersion(std::string_view version);
    void setLogFile(std::string_view path);
    RyLogger& setFileLoggingEnabled(bool enabled);
    // Switches the console sink of the process logger on or off (the other
    // sinks are unaffected) and returns that logger. Static, so it is also
    // called as RyLogger::setConsoleEnabled(false); calls through an instance
    // read the same.
    static RyLogger& setConsoleEnabled(bool enabled);

    // Lines whose body (the line without time stamp and new line: the level
    // word, the category in brackets and a blank when there is one, the
    // message) contains no match of `expression` reach no sink and no
    // callback. An empty text, one that does not compile or one longer than
    // 64 KiB turns filtering off, silently. The expression is read by the
    // bounded engine of core/platform/text/RegexPattern.h; a search that hits
    // its limits writes the line. A change applies from the next line.
    void setFilter(std::string_view expression);
    // Other names of setFilter.
    void setFilterPattern(std::string_view expression) { setFilter(expression); }
    void setFilterRegex(std::string_view expression) { setFilter(expression); }

    // Registers `callback` for every written line (with its "\n"); answers its
    // id, counting from 1, or 0 (and stores nothing) for an empty callable.
    std::int64_t addCallback(Callback callback);
    // Removes the callback with `id`; an unknown id changes nothing. A
    // callback removed while a line is being written may still get that line.
    void removeCallback(std::int64_t id);
    // The callback-sink names of the same registry. removeCallbackSink
    // ignores ids of 0 or less (never handed out) and removes only the first
    // sink with `id`, keeping the order of the others; any thread.
    std::int64_t addCallbackSink(Callback callback) { return addCallback(std::move(callback)); }
    void removeCallbackSink(std::int64_t id);
    // Listener names of the same registry.
    std::int64_t addListener(Callback callback) { return addCallbackSink(std::move(callback)); }
    void removeListener(std::int64_t id) { removeCallbackSink(id); }

    // Replaces the rules with those parsed from `text` (null or empty: none).
    // Invalid entries are skipped one by one.
    void parseRules(const char* text);
    void parseRules(std::string_view text);

    // Points the socket sink at host:port (enable false, an empty host or a
    // port of 0 keeps it idle) and drops any current connection. The system's
    // programs never configure the sink. Tests only.
    void TEST_setSocketSink(std::string host, std::uint16_t port, bool enable);

    // Pieces of the pipeline, exposed for tests and tools.

    // Strips a leading "[hhmmss.uuuuuu]" or "hhmmss.uuuuuu" stamp and then
    // one "[DEBUG]", "[WARNING]" or "[ERROR]" tag, with the blanks around them.
    static std::string normalizeMessage(std::string_view message);
    // "DEBUG", "WARNING", "ERROR", or "UNKNOWN" for any other level.
    static const char* levelName(RyLogLevel level);
    // JSON string escaping: \b \t \n \f \r \" \\, other bytes below 0x20 as
    // \u00xx (lower-case hex); every other byte unchanged.
    static std::string jsonEscape(std::string_view text);
    // The JSON line (with its "\n") for an already normalised message; the
    // category member is left out when the category is null or empty.
    std::string formatJsonLine(RyLogLevel level, const char* category,
                               std::string_view normalizedMessage) const;
    // Local wall time now as "%02d%02d%02d.%06lld" (hours, minutes, seconds,
    // microseconds).
    static std::string logTimeStampText();
    // Whole-text, case-sensitive match of `text` against `pattern`.
    static bool wildcardMatch(std::string_view pattern, std::string_view text);

private:
    RyLogger();
    ~RyLogger() = delete;  // never destroyed, see above
    RyLogger(const RyLogger&) = delete;
    RyLogger& operator=(const RyLogger&) = delete;

    struct CallbackEntry {
        std::int64_t id = 0;
        Callback callback;
    };

    std::string formatJsonLine_(RyLogLevel level, const char* category,
                                std::string_view normalizedMessage) const;
    bool filterRejects_(const std::string& body) const;
    void writeToFile_(const std::string& line) const;
    void writeToSocket_(const std::string& jsonLine);
    bool ensureSocketConnected_();
    void closeSocket_();

    // Guards everything write() touches after the rule check: configuration,
    // filter, socket sink, callbacks. Never held together with rulesMutex_.
    mutable RyMutex writeMutex_{0};
    // Guards rules_ only.
    mutable RyMutex rulesMutex_{0};

    std::vector<RyLogRule> rules_;  // rulesMutex_

    // Fixed at construction.
    const bool debugDefault_ = false;
    const bool warningDefault_ = true;
    const bool errorDefault_ = true;

    // All below: writeMutex_.
    std::string appName_ = "UnknownApp";
    std::string version_ = "0.0.1";
    bool consoleEnabled_ = true;
    bool fileEnabled_ = false;
    std::string filePath_;

    bool filterActive_ = false;
    std::string filterText_;
    std::unique_ptr<ry::plat::RegexPattern> filter_;  // its match block is used under writeMutex_

    std::string sinkHost_;
    std::uint16_t sinkPort_ = 0;
    bool sinkEnabled_ = false;
    ry::plat::BlockingTcpClient sinkSocket_;

    std::vector<CallbackEntry> callbacks_;
    std::int64_t nextCallbackId_ = 1;
};
