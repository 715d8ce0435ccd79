// Small helpers for tests that touch real files (the file-system, agent and
// mesh tests): environment variables set for one test and restored
// afterwards, a private home folder, whole-file reads and writes, folder
// listings, file modes, and list comparison as sets.
#pragma once

#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

// Remembers the variables it changes and puts them back when it ends.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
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
        if (saved_.count(name))
            return;
        const char* value = ::getenv(name.c_str());
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

// Points HOME and the XDG folders at a fresh private folder (under the test
// temporary folder, named after `prefix`) for one test, removes it afterwards
// and puts the earlier values back.
class ScopedHome {
public:
    explicit ScopedHome(const std::string& prefix = "ry_home")
    {
        std::string pattern = ::testing::TempDir() + prefix + "_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        root_ = pattern;
        env_.set("HOME", root_);
        env_.set("XDG_CONFIG_HOME", config());
        env_.set("XDG_DATA_HOME", data());
    }
    ~ScopedHome()
    {
        std::error_code ec;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ec);
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    std::string config() const { return root_ + "/config"; }
    std::string data() const { return root_ + "/data"; }
    const std::string& root() const { return root_; }

private:
    ScopedEnvironment env_;
    std::string root_;
};

// The names in a folder, sorted; empty when it cannot be listed.
inline std::vector<std::string> namesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The permission bits of a path; 0 when it does not exist.
inline mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeWholeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::set<std::string> asSet(const RyList<RyString>& list)
{
    std::set<std::string> out;
    for (const RyString& item : list)
        out.insert(item.toStdString());
    return out;
}

inline std::vector<std::string> asVector(const RyList<RyString>& list)
{
    std::vector<std::string> out;
    for (const RyString& item : list)
        out.push_back(item.toStdString());
    return out;
}
