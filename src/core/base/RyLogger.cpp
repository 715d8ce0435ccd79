/*
 * Turns one log statement into a text line and a JSON line and delivers them to the console, a
 * file, a socket and callbacks. write() runs the path in order: rule check, normalising,
 * formatting, filter, sinks, and last the callbacks, which it copies under the lock and calls
 * after releasing it. The rules have a mutex of their own, which isEnabled() releases before
 * write() takes the output mutex, so the two are not nested. Setters and private helpers share the
 * state behind the output mutex; helpers whose names end in an underscore expect the caller to
 * hold it.
 */
#include "core/base/RyLogger.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/fs/FileOps.h"
#include "core/platform/text/RegexPattern.h"
#include "core/base/EnsureWinsockStarted.h"
#include "core/base/RyMutexLocker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// An expression with back-references cannot use the bounded-depth matcher;
// the ordinary one recurses once per input byte, so it only sees this much of
// the body (well inside a 128 KiB fiber stack).

// Set while this thread is inside the logger's output section: a statement
// raised from there (a sink helper that logs) would wait for the lock it
// already holds.
thread_local bool tInsideOutput = false;

// Clears the flag in its destructor, so the early return for a filtered line and an exception
// during formatting both leave the thread able to log again.
struct OutputScope {
    OutputScope() { tInsideOutput = true; }
    ~OutputScope() { tInsideOutput = false; }
    OutputScope(const OutputScope&) = delete;
    OutputScope& operator=(const OutputScope&) = delete;
};

// Compares characters directly because std::isspace depends on the locale and is undefined for the
// negative values that bytes from 0x80 up have where char is signed.
bool isCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && isCSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isCSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string lowerCopy(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// 1 true, 0 false, -1 no value word.
int parseRuleBool(std::string_view value)
{
    // Blanks around the word and its case do not matter: " On " becomes "on" and gives 1.
    const std::string v = lowerCopy(trimmed(value));
    if (v == "1" || v == "true" || v == "on" || v == "yes")
        return 1;
    if (v == "0" || v == "false" || v == "off" || v == "no")
        return 0;
    return -1;
}

// A result of 0 means the word names no level; parseRules then keeps it as part of the pattern.
std::uint8_t levelWordMask(std::string_view word)
{
    const std::string w = lowerCopy(word);
    if (w == "debug")
        return 1;
    if (w == "warning")
        return 2;
    if (w == "error" || w == "critical")
        return 4;
    if (w == "all")
        return 7;
    return 0;
}

// The bits must agree with those of levelWordMask, since isEnabled ANDs the two. The default
// branch puts unlisted levels under the error bit.
std::uint8_t levelBit(RyLogLevel level)
{
    switch (level) {
    case RyLogLevel::Debug:
        return 1;
    case RyLogLevel::Warning:
        return 2;
    default:
        return 4;
    }
}

const char* levelPrefix(RyLogLevel level)
{
    switch (level) {
    case RyLogLevel::Debug:
        return "[DEBUG] ";
    case RyLogLevel::Warning:
        return "[WARNING] ";
    case RyLogLevel::Error:
        return "[ERROR] ";
    default:
        return "";
    }
}

// Six digits, '.', six digits at the start of `s`.
bool startsWithTimeStamp(std::string_view s)
{
    if (s.size() < 13)
        return false;
    // Index 6 must hold the dot and the other twelve positions digits, as in "093015.000042". Only
    // the shape is tested, so "999999.999999" passes too.
    for (std::size_t i = 0; i < 13; ++i) {
        if (i == 6 ? s[i] != '.' : !isDigit(s[i]))
            return false;
    }
    return true;
}

bool isBracketedTimeStamp(std::string_view s)
{
    // 15 is the 13-character stamp plus two brackets. The size test comes first so that reading
    // s[14] stays in range.
    return s.size() >= 15 && s[0] == '[' && s[14] == ']' && startsWithTimeStamp(s.substr(1));
}

void skipBlanks(std::string_view& s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
}

std::string parentDirectoryOf(const std::string& path)
{
    // Accepts both separators. "logs/app.log" gives "logs"; "app.log" and "/app.log" both give an
    // empty string, which writeToFile_ takes as no directory to create.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string readEnvironmentText(const char* name)
{
    // getenv answers null for an unset variable, and building a std::string from null is
    // undefined; unset and empty therefore look the same to the caller.
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

RyLogger& RyLogger::instance()
{
    // Never destroyed: statements from atexit handlers and static destructors
    // still find a live logger.
    static RyLogger* const logger = new RyLogger();
    return *logger;
}

// Runs inside the static initialisation in instance(), so nothing on this path, parseRules
// included, may log: re-entering that initialisation from the same thread is undefined behaviour.
RyLogger::RyLogger()
{
    std::string rules = readEnvironmentText("RY_LOGGING_RULES");
    if (rules.empty())
        rules = readEnvironmentText("RY_DEBUG_RULES");
    if (!rules.empty())
        parseRules(std::string_view(rules));
}

void RyLogger::parseRules(const char* text)
{
    parseRules(text == nullptr ? std::string_view() : std::string_view(text));
}

void RyLogger::parseRules(std::string_view text)
{
    // Rules are collected in a local list without the lock, so a concurrent isEnabled sees either
    // the whole old set or the whole new one.
    std::vector<RyLogRule> parsed;
    std::size_t start = 0;
    // With start equal to the size, the entry is empty and is skipped; start then moves past the
    // size and ends the loop. This covers empty text and a trailing separator.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\n;", start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view entry = trimmed(text.substr(start, end - start));
        start = end + 1;

        if (entry.empty() || entry.front() == '#')
            continue;
        // Splits at the first '='; in "a=b=1" the value is "b=1", which is no value word, so the
        // entry is dropped.
        const std::size_t eq = entry.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = trimmed(entry.substr(0, eq));
        if (key.empty())
            continue;
        const int value = parseRuleBool(entry.substr(eq + 1));
        if (value < 0)
            continue;

        // Without a level word a rule touches Debug only. "net.*=1" has the suffix "*", which is
        // no level, so the pattern stays "net.*" with mask 1; "net.*.warning=off" gives pattern
        // "net.*", mask 2, disabled.
        std::uint8_t mask = 1;
        std::string_view pattern = key;
        const std::size_t dot = key.rfind('.');
        if (dot != std::string_view::npos) {
            if (const std::uint8_t word = levelWordMask(key.substr(dot + 1))) {
                mask = word;
                pattern = key.substr(0, dot);
            }
        }
        pattern = trimmed(pattern);
        if (pattern.empty())
            continue;
        parsed.push_back(RyLogRule{std::string(pattern), mask, value == 1});
    }

    // After the swap `parsed` holds the old rules; it was declared before the locker, so they are
    // freed once the mutex is released.
    RyMutexLocker lock(&rulesMutex_);
    rules_.swap(parsed);
}

bool RyLogger::isEnabled(const char* category, RyLogLevel level) const
{
    if (category == nullptr || *category == '\0')
        return true;
    bool result = level == RyLogLevel::Debug     ? debugDefault_
                  : level == RyLogLevel::Warning ? warningDefault_
                                                 : errorDefault_;
    const std::uint8_t bit = levelBit(level);
    const std::string_view name(category);

    RyMutexLocker lock(&rulesMutex_);
    // Runs through to the end because later entries override earlier ones: with "*=1;net.*=0" a
    // Debug statement of "net.http" is first enabled, then disabled.
    for (const RyLogRule& rule : rules_) {
        if ((rule.levelMask & bit) != 0 && wildcardMatch(rule.pattern, name))
            result = rule.enabled;
    }
    return result;
}

bool RyLogger::wildcardMatch(std::string_view pattern, std::string_view text)
{
    // Matches without recursion by remembering only the last '*' and letting it absorb one more
    // character after each mismatch. For "a*bc" and "abbc", the star first absorbs nothing, 'c'
    // fails against the second 'b', the star then absorbs the first 'b', and "bc" matches the
    // rest.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t starAt = std::string_view::npos;  // pattern index of the last '*'
    std::size_t starText = 0;                     // text index that '*' absorbs up to
    while (t < text.size()) {
        // The star test must precede the literal comparison; otherwise a '*' in the text would use
        // up the wildcard as an ordinary character, and "*" would fail on "*a".
        if (p < pattern.size() && pattern[p] == '*') {
            starAt = p++;
            starText = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starAt != std::string_view::npos) {
            p = starAt + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    // Stars left over at the end match the empty run, so "net*" accepts "net".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::string RyLogger::normalizeMessage(std::string_view message)
{
    std::string_view s = message;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);

    // The stamp goes before the tag because a finished line carries them in that order:
    // "[093015.000042] [ERROR] disk full" becomes "disk full".
    if (isBracketedTimeStamp(s)) {
        s.remove_prefix(15);
        skipBlanks(s);
    } else if (startsWithTimeStamp(s)) {
        s.remove_prefix(13);
        skipBlanks(s);
    }

    for (const std::string_view tag : {std::string_view("[DEBUG]"), std::string_view("[WARNING]"),
                                       std::string_view("[ERROR]")}) {
        if (s.substr(0, tag.size()) == tag) {
            s.remove_prefix(tag.size());
            skipBlanks(s);
            // Stops after one tag, so "[DEBUG][ERROR] x" keeps "[ERROR] x" as its message.
            break;
        }
    }
    return std::string(s);
}

const char* RyLogger::levelName(RyLogLevel level)
{
    switch (level) {
    case RyLogLevel::Debug:
        return "DEBUG";
    case RyLogLevel::Warning:
        return "WARNING";
    case RyLogLevel::Error:
        return "ERROR";
    default:
        return "UNKNOWN";
    }
}

std::string RyLogger::jsonEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
            // there, count as below 0x20 and be escaped. The buffer needs 7 bytes, six for the
            // escape and one for the terminator.
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string RyLogger::formatJsonLine(RyLogLevel level, const char* category,
                                     std::string_view normalizedMessage) const
{
    // appName_ and version_ may be changed by the setters, hence the lock; write() calls the
    // underscore form because it already holds this mutex.
    RyMutexLocker lock(&writeMutex_);
    return formatJsonLine_(level, category, normalizedMessage);
}

std::string RyLogger::formatJsonLine_(RyLogLevel level, const char* category,
                                      std::string_view normalizedMessage) const
{
    std::string line;
    line.reserve(96 + normalizedMessage.size());
    line += "{\"type\":\"log\",\"level\":\"";
    line += levelName(level);
    line += '"';
    if (category != nullptr && *category != '\0') {
        line += ",\"category\":\"";
        line += jsonEscape(category);
        line += '"';
    }
    line += ",\"appName\":\"";
    line += jsonEscape(appName_);
    line += "\",\"version\":\"";
    line += jsonEscape(version_);
    line += "\",\"message\":\"";
    line += jsonEscape(normalizedMessage);
    // jsonEscape turns new lines inside values into escapes, so this one is the only raw new line
    // and marks the end of the record for a reader of the socket.
    line += "\"}\n";
    return line;
}

std::string RyLogger::logTimeStampText()
{
    // Seconds and fraction come from a single reading in 100 ns units, so they cannot disagree
    // across a second boundary. A reading of 12,345,678 gives 1 second and 1,234,567 - 1,000,000 =
    // 234,567 microseconds.
    const std::int64_t reading = ry::plat::wallClock100ns();
    const std::int64_t seconds = reading / 10'000'000;
    const ry::plat::LocalTime t = ry::plat::localTime(seconds);
    const long long micros = static_cast<long long>(reading / 10 - seconds * 1'000'000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d.%06lld", t.hour, t.minute, t.second, micros);
    return buf;
}

void RyLogger::write(const RyLogContext& context, std::string_view message)
{
    const char* category = context.category;
    const bool hasCategory = category != nullptr && *category != '\0';
    // Repeats the check made by the macros for callers that use write() directly, and comes before
    // writeMutex_ is taken so that the two mutexes are never held together.
    if (hasCategory && !isEnabled(category, context.level))
        return;
    // Must be tested before the lock below is requested. The flag is already cleared when the
    // callbacks run, so their statements get through.
    if (tInsideOutput)
        return;

    std::string textLine;
    std::vector<Callback> calls;
    {
        RyMutexLocker lock(&writeMutex_);
        OutputScope scope;

        const std::string normalized = normalizeMessage(message);
        // Taken under the lock, so lines reach the sinks in the order in which their stamps were
        // read.
        const std::string stamp = logTimeStampText();
        const std::string jsonLine = formatJsonLine_(context.level, category, normalized);

        std::string body = levelPrefix(context.level);
        if (hasCategory) {
            body += '[';
            body += category;
            body += "] ";
        }
        body += normalized;

        // Leaving here skips the callbacks as well, since `calls` is still empty and the function
        // ends.
        if (filterActive_ && filterRejects_(body))
            return;

        // The 4 extra bytes are '[', the two characters of "] " and the new line.
        textLine.reserve(stamp.size() + body.size() + 4);
        textLine += '[';
        textLine += stamp;
        textLine += "] ";
        textLine += body;
        textLine += '\n';

        if (consoleEnabled_) {
            std::FILE* stream = context.level == RyLogLevel::Debug ? stdout : stderr;
            std::fwrite(textLine.data(), 1, textLine.size(), stream);
            // Flushed after each line so that the text does not sit in the stdio buffer if the
            // process dies.
            std::fflush(stream);
        }
        if (fileEnabled_ && !filePath_.empty())
            writeToFile_(textLine);
        writeToSocket_(jsonLine);

        calls.reserve(callbacks_.size());
        // The callables are copied, so another thread may remove an entry while this line is still
        // being delivered.
        for (const CallbackEntry& entry : callbacks_) {
            if (entry.callback)
                calls.push_back(entry.callback);
        }
    }

    // Without the lock: a callback may log or change the callback list. One
    // that throws must not end the statement's destructor (and the process),
    // nor keep the line from the callbacks after it.
    for (const Callback& call : calls) {
        try {
            call(textLine);
        } catch (...) {
        }
    }
}

bool RyLogger::filterRejects_(const std::string& body) const
{
    // A failed search (a limit reached) writes the line.
    return filter_ && filter_->search(body) == ry::plat::PatternSearch::NotFound;
}

void RyLogger::writeToFile_(const std::string& line) const
{
    // Done for every line, so a path changed through setLogFile needs no preparation of its own.
    const std::string parent = parentDirectoryOf(filePath_);
    if (!parent.empty())
        ry::plat::makeDirectoryPath(parent);
    // Converts a copy and leaves filePath_ as it was set: "logs\app.log" is opened as
    // "logs/app.log".
    std::string path = filePath_;
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    ry::plat::appendToFile(path, line);
}

void RyLogger::writeToSocket_(const std::string& jsonLine)
{
    if (!sinkEnabled_ || sinkHost_.empty() || sinkPort_ == 0)
        return;
    if (!ensureSocketConnected_())
        return;
    // Closing after a failed send lets the next line try a fresh connection; the current line is
    // not sent again.
    if (!sinkSocket_.sendAll(jsonLine))
        closeSocket_();
}

bool RyLogger::ensureSocketConnected_()
{
    if (!sinkEnabled_ || sinkHost_.empty() || sinkPort_ == 0)
        return false;
    if (sinkSocket_.connected())
        return true;
    // Drops what is left of an earlier connection before connecting anew. Winsock has to be
    // started before the first socket call on Windows.
    closeSocket_();
    ensureWinsockStarted();
    return sinkSocket_.connect(sinkHost_.c_str(), sinkPort_);
}

void RyLogger::closeSocket_()
{
    sinkSocket_.close();
}

void RyLogger::setAppName(const char* name)
{
    RyMutexLocker lock(&writeMutex_);
    appName_ = name == nullptr ? std::string() : std::string(name);
}

void RyLogger::setVersion(std::string_view version)
{
    RyMutexLocker lock(&writeMutex_);
    version_ = version;
}

void RyLogger::setLogFile(std::string_view path)
{
    RyMutexLocker lock(&writeMutex_);
    filePath_ = path;
}

RyLogger& RyLogger::setFileLoggingEnabled(bool enabled)
{
    RyMutexLocker lock(&writeMutex_);
    fileEnabled_ = enabled;
    return *this;
}

RyLogger& RyLogger::setConsoleEnabled(bool enabled)
{
    // Being static, it has no `this` and must lock the mutex of the process logger.
    RyLogger& logger = instance();
    RyMutexLocker lock(&logger.writeMutex_);
    logger.consoleEnabled_ = enabled;
    return logger;
}

void RyLogger::setFilter(std::string_view expression)
{
    // Compiling may take a while; lines keep flowing meanwhile.
    std::unique_ptr<ry::plat::RegexPattern> compiled;
    if (!expression.empty())
        compiled = ry::plat::RegexPattern::compile(expression);
    {
        RyMutexLocker lock(&writeMutex_);
        filterText_ = expression;
        // Has to be read before the swap, after which `compiled` holds the previous pattern
        // instead of the new one.
        filterActive_ = compiled != nullptr;
        filter_.swap(compiled);
    }
    // The previous pattern is freed here, outside the lock.
}

std::int64_t RyLogger::addCallback(Callback callback)
{
    if (!callback)
        return 0;
    RyMutexLocker lock(&writeMutex_);
    // Ids only count upwards and are not reused, so a stale id cannot remove a callback registered
    // later.
    const std::int64_t id = nextCallbackId_++;
    callbacks_.push_back(CallbackEntry{id, std::move(callback)});
    return id;
}

void RyLogger::removeCallback(std::int64_t id)
{
    RyMutexLocker lock(&writeMutex_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
        if (it->id == id) {
            callbacks_.erase(it);
            // Returns at once because erase invalidates the iterator that the loop would advance.
            return;
        }
    }
}

void RyLogger::removeCallbackSink(std::int64_t id)
{
    if (id <= 0)
        return;
    removeCallback(id);
}

void RyLogger::TEST_setSocketSink(std::string host, std::uint16_t port, bool enable)
{
    RyMutexLocker lock(&writeMutex_);
    // ensureSocketConnected_ accepts a live connection without comparing its target, so the old
    // one must be closed for the new host and port to take effect.
    closeSocket_();
    sinkHost_ = std::move(host);
    sinkPort_ = port;
    sinkEnabled_ = enable;
}
