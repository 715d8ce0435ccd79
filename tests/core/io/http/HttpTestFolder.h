// A private folder made with mkdtemp for one test and removed with what it
// holds when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

class HttpTestFolder {
public:
    HttpTestFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ry_http_test_XXXXXX").string();
        // mkdtemp writes the final name over the six X characters in place, so path_ is taken only
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~HttpTestFolder()
    {
        // The error_code overload reports failure without throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the same folder a second time.
    HttpTestFolder(const HttpTestFolder&) = delete;
    HttpTestFolder& operator=(const HttpTestFolder&) = delete;

    const std::string& path() const { return path_; }

    // Bare names, subfolders not entered. The order is unspecified, so sort before comparing.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        return names;
    }

private:
    std::string path_;
};
