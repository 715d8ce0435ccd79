// ScopedHome: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR in a fresh
// mkdtemp folder for one case; the old values come back and the folder goes
// with the object.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace cplanetest {

// Redirects the process environment to a private folder tree and undoes that on destruction. The
// constructor creates the tree first, then saves and replaces each variable through set_; the
// destructor works from those saved values. The environment is shared by the whole process, so
// code under test must read it while the object lives, and nested objects must end in reverse
// order.
class ScopedHome {
public:
    ScopedHome()
    {
        // mkdtemp overwrites the X characters in place, hence a mutable string. The base path is
        // taken before TMPDIR changes.
        std::string pattern = (std::filesystem::temp_directory_path() / "cplane-XXXXXX").string();
        // On failure root_ and saved_ stay empty, which leaves the destructor nothing to undo.
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        root_ = pattern;
        for (const char* name : {"home", "config", "data", "tmp"})
            std::filesystem::create_directories(root_ + "/" + name);
        set_("HOME", root_ + "/home");
        set_("XDG_CONFIG_HOME", root_ + "/config");
        set_("XDG_DATA_HOME", root_ + "/data");
        set_("TMPDIR", root_ + "/tmp");
    }
    ~ScopedHome()
    {
        for (const auto& [name, value] : saved_) {
            // No value means the variable was unset before, which differs from set but empty.
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ignored;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ignored);
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const std::string& root() const { return root_; }
    std::string settingsFile() const { return root_ + "/config/HALVO/HalvoVpnAgent/settings.json"; }
    std::string voltFolder(const std::string& service) const
    {
        return root_ + "/config/HALVO/HalvoVpnAgent/volt/" + service;
    }

    static std::string read(const std::string& path)
    {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Paths of every regular file below the root whose bytes hold `needle`.
    std::vector<std::string> filesHolding(const std::string& needle) const
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
            if (entry.is_regular_file() && read(entry.path().string()).find(needle) != std::string::npos)
                found.push_back(entry.path().string());
        }
        return found;
    }

private:
    void set_(const std::string& name, const std::string& value)
    {
        const char* old = std::getenv(name.c_str());
        // Copied before setenv can invalidate the pointer; emplace keeps the first saved value if
        // a name repeats.
        saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    std::string root_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace cplanetest
