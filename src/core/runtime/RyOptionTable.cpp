/*
 * Checks parsed arguments against a rule list and reports the first fault as text. The check
 * itself prints nothing; refusing wraps it, writes the fault to standard error and turns it into
 * an exit code.
 */
#include "core/runtime/RyOptionTable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kUsageExitCode = 2;

// Strict decimal: the framework's own integer reading takes "9010x" as 9010
// and "abc" as 0, which is what a command line must not do.
bool wholeNumber(const std::string& text, std::int64_t& value)
{
    if (text.empty())
        return false;
    std::size_t at = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // A sign alone is not a number.
    if (at == text.size())
        return false;
    for (std::size_t i = at; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    // strtoll reports overflow only through errno and does not clear it on success, so a stale
    // ERANGE would reject a good value.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size())
        return false;
    value = parsed;
    return true;
}

}  // namespace

RyString RyOptionTable::check(const std::map<RyString, RyString>& arguments) const
{
    for (const auto& [key, value] : arguments) {
        const Rule* rule = nullptr;
        // There is no early exit, so if two rules share a name the later one applies.
        for (const Rule& candidate : rules_)
            if (key.toStdString() == candidate.name)
                rule = &candidate;
        if (rule == nullptr) {
            std::string known;
            for (const Rule& candidate : rules_)
                known += (known.empty() ? "--" : ", --") + std::string(candidate.name);
            return RyString("unknown option --" + key.toStdString() + " (options: " + known + ")");
        }
        if (!rule->integer)
            continue;
        std::int64_t number = 0;
        // The range is tested only after a successful parse, and both bounds are allowed: for 1 to
        // 10, "10" passes while "11", "5x" and an empty value fail.
        if (!wholeNumber(value.toStdString(), number) || number < rule->low || number > rule->high)
            return RyString("bad value for --" + key.toStdString() + ": \"" + value.toStdString() +
                            "\" is not a whole number from " + std::to_string(rule->low) + " to " +
                            std::to_string(rule->high));
    }
    return RyString();
}

int RyOptionTable::refuse(const char* program, const std::map<RyString, RyString>& arguments) const
{
    const RyString fault = check(arguments);
    // An empty string from check means no fault.
    if (fault.isEmpty())
        return 0;
    std::fprintf(stderr, "%s: %s\n", program, fault.toStdString().c_str());
    std::fflush(stderr);
    return kUsageExitCode;
}
