// Small helpers shared by the file-system tests: environment variables set for
// one test and restored afterwards, whole-file reads and writes, and list
// comparison as sets.
#pragma once

#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

// Remembers the variables it changes and puts them back when it ends.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    // An empty optional means the variable did not exist before, so it is removed rather than set
    // to an empty string.
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value)
    {
        // Has to come before the change, or the new value would be saved as the old one.
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name)
    {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name)
    {
        // Only the value before the first change counts: going from a to b to c keeps a.
        if (saved_.count(name))
            return;
        // The text is copied at once, since a later setenv may invalidate the pointer getenv
        // returned.
        const char* value = ::getenv(name.c_str());
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

// A file that cannot be opened reads as an empty string, so comparing with "" does not show that
// it exists.
inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces earlier content. The parent folder must exist, and a failed write is not reported.
inline void writeWholeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Repeated items fold into one, so a caller that cares about duplicates has to compare sizes too.
inline std::set<std::string> asSet(const RyList<RyString>& list)
{
    std::set<std::string> out;
    for (const RyString& item : list)
        out.insert(item.toStdString());
    return out;
}

// Keeps the order and the duplicates.
inline std::vector<std::string> asVector(const RyList<RyString>& list)
{
    std::vector<std::string> out;
    for (const RyString& item : list)
        out.push_back(item.toStdString());
    return out;
}
