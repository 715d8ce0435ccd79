/*
 * Answers questions about the recorded entries by scanning them in arrival order, one path at a
 * time, so a signal recorded on both paths is not counted twice.
 */
#include "SignalRecorder.h"

#include <stdexcept>

std::vector<RyString> SignalRecorder::names(Path path) const
{
    std::vector<RyString> out;
    for (const auto& entry : entries_) {
        if (entry.path == path)
            out.push_back(entry.name);
    }
    return out;
}

int SignalRecorder::count(const RyString& name, Path path) const
{
    int n = 0;
    for (const auto& entry : entries_) {
        if (entry.path == path && entry.name == name)
            ++n;
    }
    return n;
}

// The result refers into entries_, so recording another signal or calling clear can invalidate it.
const std::vector<std::any>& SignalRecorder::argsOf(const RyString& name, int n, Path path) const
{
    for (const auto& entry : entries_) {
        // n drops only on a match, so n = 1 skips the first match and returns the second.
        if (entry.path == path && entry.name == name && n-- == 0)
            return entry.args;
    }
    throw std::out_of_range("no such recorded signal");
}
