/*
 * Works out where the user's and the system's folders are from environment variables, the account
 * database and the user-dirs.dirs file. standardFolder turns a number into a path: it finds the
 * home folder once and passes it to the helpers, which prefer an absolute XDG variable or a
 * user-dirs entry and otherwise append a default name to home. An empty string means that no path
 * could be found, and joinFolder passes that emptiness on. Apart from makeUniqueDirectory, nothing
 * here creates a folder, so a returned path may not exist.
 */
#include "core/platform/fs/StandardFolders.h"

#include "core/platform/handle/UniqueFd.h"
#include "core/platform/linux/fs/CPath.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace ry::plat {

namespace {

// user-dirs.dirs is a few hundred bytes; anything past this is not read.
constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;

std::string folderWithoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// An empty folder gives an empty result, not "/name", so an unknown home never turns into a path
// at the root. "/" and "x" give "/x" without a doubled slash.
std::string joinFolder(const std::string& folder, std::string_view name)
{
    if (folder.empty())
        return {};
    std::string out = folder;
    if (out.back() != '/')
        out.push_back('/');
    out.append(name);
    return out;
}

// A relative value is treated as if the variable were unset, so the caller's default applies
// instead of a path that depends on the working directory.
std::string absoluteVariable(const char* name)
{
    std::string value = environmentValue(name);
    if (value.empty() || value.front() != '/')
        return {};
    return folderWithoutTrailingSlashes(std::move(value));
}

// Looks up the real user's home in the account database, for when HOME is unset or empty.
std::string accountHome()
{
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 when it has no suggestion; the size then starts at 16384 and doubles
    // on each ERANGE, up to and including 1 MiB.
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
    while (size <= 1024 * 1024) {
        std::string buffer(size, '\0');
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) {
            size *= 2;
            continue;
        }
        // getpwuid_r returns 0 with a null result when the user has no entry, so both must be
        // checked.
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr)
            return {};
        // pw_dir points into buffer, so it is copied into a string before buffer goes out of
        // scope.
        return folderWithoutTrailingSlashes(found->pw_dir);
    }
    return {};
}

std::string homeFolder()
{
    std::string home = environmentValue("HOME");
    if (!home.empty())
        return folderWithoutTrailingSlashes(std::move(home));
    return accountHome();
}

std::string configHome(const std::string& home)
{
    std::string value = absoluteVariable("XDG_CONFIG_HOME");
    return value.empty() ? joinFolder(home, ".config") : value;
}

std::string dataHome(const std::string& home)
{
    std::string value = absoluteVariable("XDG_DATA_HOME");
    return value.empty() ? joinFolder(home, ".local/share") : value;
}

std::string cacheHome(const std::string& home)
{
    std::string value = absoluteVariable("XDG_CACHE_HOME");
    return value.empty() ? joinFolder(home, ".cache") : value;
}

std::string readSmallFile(const std::string& path)
{
    std::string cpath;
    if (!detail::toCPath(path, cpath))
        return {};
    // O_NONBLOCK keeps the open and the reads from waiting if the path turns out to be a FIFO.
    UniqueFd fd(::open(cpath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return {};
    std::string text;
    char chunk[4096];
    while (text.size() < kMaxUserDirsBytes) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    // The last chunk can overshoot after short reads: 65000 bytes plus a full 4096 makes 69096,
    // which is cut back to 65536.
    if (text.size() > kMaxUserDirsBytes)
        text.resize(kMaxUserDirsBytes);
    return text;
}

// The value of `key` in user-dirs.dirs (shell-style lines KEY="value", '#'
// comments, backslash escapes inside the quotes), resolved to a path: "$HOME"
// and "$HOME/..." against `home`, an absolute path as written. Anything else
// (a relative path, another variable) answers "" so the default applies.
std::string userDirsEntry(const std::string& home, std::string_view key)
{
    // The file is looked for in the config folder, so XDG_CONFIG_HOME also decides which
    // user-dirs.dirs is read.
    const std::string config = configHome(home);
    if (config.empty())
        return {};
    const std::string text = readSmallFile(joinFolder(config, "user-dirs.dirs"));
    std::string found;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        // Moved past the newline before any continue below, so a skipped line cannot stall the
        // loop.
        pos = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#')
            continue;
        // The "=" must follow the key directly. XDG_MUSIC_DIR has 13 characters, so line[13] is
        // tested, and a longer name that merely starts with the key does not match.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=')
            continue;
        line.remove_prefix(key.size() + 1);
        if (line.empty() || line.front() != '"')
            continue;
        std::string value;
        bool closed = false;
        for (std::size_t i = 1; i < line.size(); ++i) {
            const char c = line[i];
            // A backslash takes the next character literally, so an escaped quote joins the value
            // instead of ending it.
            if (c == '\\' && i + 1 < line.size()) {
                value.push_back(line[++i]);
            } else if (c == '"') {
                closed = true;
                break;
            } else {
                value.push_back(c);
            }
        }
        // A line whose quote is never closed is ignored and leaves any earlier value in place.
        if (closed)
            found = std::move(value);  // a repeated key keeps its last value
    }
    if (found.empty())
        return {};
    constexpr std::string_view kHome = "$HOME";
    // The character after "$HOME" must be a slash or the end, so "$HOMEWORK/x" is not taken for
    // the home folder.
    if (found.compare(0, kHome.size(), kHome) == 0 &&
        (found.size() == kHome.size() || found[kHome.size()] == '/')) {
        if (home.empty())
            return {};
        // "$HOME/Docs/" leaves "/Docs", whose slash is dropped before joining; "$HOME" and
        // "$HOME/" both give home itself.
        const std::string rest = folderWithoutTrailingSlashes(found.substr(kHome.size()));
        return rest.empty() || rest == "/" ? home : joinFolder(home, rest.substr(1));
    }
    if (found.front() == '/')
        return folderWithoutTrailingSlashes(std::move(found));
    return {};
}

// The number indexes kUserDirs directly and must be 0 to 5; standardFolder passes only those.
std::string userFolder(int number, const std::string& home)
{
    struct UserDir {
        std::string_view key;
        std::string_view fallback;
    };
    static constexpr UserDir kUserDirs[] = {
        {"XDG_DESKTOP_DIR", "Desktop"}, {"XDG_DOCUMENTS_DIR", "Documents"},
        {"XDG_DOWNLOAD_DIR", "Downloads"}, {"XDG_MUSIC_DIR", "Music"},
        {"XDG_PICTURES_DIR", "Pictures"}, {"XDG_VIDEOS_DIR", "Videos"},
    };
    const UserDir& dir = kUserDirs[number];
    std::string entry = userDirsEntry(home, dir.key);
    return entry.empty() ? joinFolder(home, dir.fallback) : entry;
}

// Unlike the other folders, this one ends in a slash: "/var/tmp" and "/var/tmp/" both give
// "/var/tmp/".
std::string temporaryFolder()
{
    std::string tmp = absoluteVariable("TMPDIR");
    if (tmp.empty())
        tmp = "/tmp";
    if (tmp.back() != '/')
        tmp.push_back('/');
    return tmp;
}

}  // namespace

std::string environmentValue(std::string_view name)
{
    // An "=" cannot be part of a variable name, and an embedded zero byte would cut the name short
    // at c_str() and look up a different variable.
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return {};
    const std::string key(name);
    const char* value = ::getenv(key.c_str());
    // An unset variable and an empty one give the same answer. The text is copied because a later
    // change to the environment may invalidate getenv's pointer.
    return value ? std::string(value) : std::string();
}

bool removeEnvironmentVariable(std::string_view name)
{
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return false;
    const std::string key(name);
    return ::unsetenv(key.c_str()) == 0;
}

std::string standardFolder(int providerNumber)
{
    // Answered first because the temporary folder does not depend on home.
    if (providerNumber == 7)
        return temporaryFolder();
    const std::string home = homeFolder();
    switch (providerNumber) {
    case 0: case 1: case 2: case 3: case 4: case 5:
        return userFolder(providerNumber, home);
    case 6:
        return home;
    case 8: case 10: case 12:
        return configHome(home);
    case 9:
        return dataHome(home);
    case 11:
        return cacheHome(home);
    case 24:
        return joinFolder(dataHome(home), "applications");
    case 25:
        return "/usr/local/share/applications";
    case 26: case 27:
        return "/usr/share/applications";
    case 30:
        return joinFolder(dataHome(home), "fonts");
    default:
        // Any number not listed gets the same folder as 0, the desktop.
        return userFolder(0, home);
    }
}

std::vector<std::string> systemFontFolders()
{
    return {"/usr/local/share/fonts", "/usr/share/fonts"};
}

std::string userRuntimeFolder(std::string_view name)
{
    const std::string runtime = absoluteVariable("XDG_RUNTIME_DIR");
    // For the name "app" and uid 1000, the result is "app" inside the runtime folder, or
    // "/dev/shm/app-1000" without one.
    if (!runtime.empty())
        return joinFolder(runtime, name);
    // /dev/shm is shared by every user, so the uid keeps one user's folder
    // from being taken by another.
    return "/dev/shm/" + std::string(name) + "-" + std::to_string(::geteuid());
}

std::string makeUniqueDirectory(std::string_view prefix)
{
    std::string pattern;
    if (!detail::toCPath(prefix, pattern))
        return {};
    pattern.append("XXXXXX");
    // mkdtemp overwrites the six X characters in place and creates the folder with mode 0700, so
    // pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

}  // namespace ry::plat
