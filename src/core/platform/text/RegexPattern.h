// A compiled regular expression for filters supplied from outside (the log
// filter), matched with fixed limits so no pattern and no line can exhaust
// the stack, the heap or the time of the thread that matches.
//
// Grammar: Perl-compatible, read as close to an ECMAScript expression over
// bytes as the engine allows: 8-bit, case-sensitive, no UTF mode, "\u" as a
// hexadecimal escape, "[]" matching nothing and "[^]" any byte, "$" only at
// the very end, "." matching anything but CR and LF, "\C" refused. Texts over
// kMaxPatternBytes are refused.
//
// Limits of one search: 1,000,000 match steps, a depth of 50,000 and 8 MiB of
// backtracking heap; the engine keeps its backtracking frames on the heap, so
// its stack use does not grow with the line. A limit reached is a failed
// search.
//
// Threads: compile on any thread. A pattern holds one match block, so one
// thread at a time searches it (the caller serialises).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace ry::plat {

enum class PatternSearch { Found, NotFound, Failed };

class RegexPattern {
public:
    static constexpr std::size_t kMaxPatternBytes = 64 * 1024;

    // The compiled pattern, or null when the text does not compile or is
    // longer than kMaxPatternBytes (a pattern may hold NUL bytes).
    static std::unique_ptr<RegexPattern> compile(std::string_view pattern);

    ~RegexPattern();
    RegexPattern(const RegexPattern&) = delete;
    RegexPattern& operator=(const RegexPattern&) = delete;

    // Whether the pattern is found anywhere in `subject`; Failed when a
    // limit was reached or the engine reported an error.
    PatternSearch search(std::string_view subject);

private:
    struct Impl;
    explicit RegexPattern(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ry::plat
