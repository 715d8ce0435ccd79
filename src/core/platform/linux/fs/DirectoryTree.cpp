/*
 * Lists, searches, deletes and copies directories on Linux. Paths are first turned into
 * NUL-terminated strings, and one that is empty or holds a NUL is refused. The recursive
 * operations share walkTree, which reads entries through open directory descriptors and leaves the
 * work to a visit and a leave callback. Directory links met below the root are not entered.
 * Deleting acts in both callbacks, since a directory can go only after its contents, while copying
 * creates each directory before walking into it.
 */
#include "core/platform/fs/DirectoryTree.h"

#include "core/platform/fs/FileOps.h"
#include "core/platform/fs/NameFilter.h"
#include "core/platform/fs/PathNames.h"
#include "core/platform/linux/fs/CPath.h"
#include "core/platform/linux/fs/FileCopyAt.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace ry::plat {

namespace {

// Closing the stream also closes the descriptor under it, so nobody may close the result of dirfd
// separately.
struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// An empty handle means failure. With followLink false, a link as the last part of the name makes
// the open fail, which covers an entry swapped for a link after it was read.
DirHandle openDirectory(int parentFd, const char* name, bool followLink)
{
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!followLink)
        flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::openat(parentFd, name, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return DirHandle();
    // On success the stream takes over the descriptor; on failure it is still ours and has to be
    // closed here.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr)
        ::close(fd);
    return DirHandle(dir);
}

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

enum class Kind { Directory, Link, Other };

// Uses the type that readdir delivers and asks the file system only when that type is unknown. An
// entry that cannot be examined counts as Other.
Kind kindOf(int dirFd, const dirent* d)
{
    if (d->d_type == DT_DIR)
        return Kind::Directory;
    if (d->d_type == DT_LNK)
        return Kind::Link;
    if (d->d_type != DT_UNKNOWN)
        return Kind::Other;
    // Some file systems leave d_type as DT_UNKNOWN. The check must not follow links, or a link to
    // a directory would be taken for a directory and walked into.
    struct stat st {};
    if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::Other;
    if (S_ISDIR(st.st_mode))
        return Kind::Directory;
    return S_ISLNK(st.st_mode) ? Kind::Link : Kind::Other;
}

// Flags of 0 make fstatat follow the link, so this looks at its target. A dangling link answers
// false.
bool linksToDirectory(int dirFd, const char* name)
{
    struct stat st {};
    return ::fstatat(dirFd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Turns "/a" into "/a/" and leaves "/a/" or "/" alone, so an entry name can be appended directly.
std::string withSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    return path;
}

// What the callbacks get to see. The descriptor is borrowed from the walk and must be neither
// closed nor kept by a callback.
struct Entry {
    int parentFd = -1;    // the directory holding the entry, open during the call
    std::string name;
    std::string path;     // root prefix + relative path
    Kind kind = Kind::Other;
};

// Descend has an effect for directories that can be opened; Next moves on to the following entry;
// Stop ends the walk and makes it answer false.
enum class Step { Descend, Next, Stop };

// Depth-first walk over open directory descriptors, with an explicit stack so
// deep trees cost heap, not (fiber) stack. `visit` sees every entry and may
// ask to descend into a directory; `leave` runs after a directory's entries
// (opened = false when it could not be opened or lies too deep) while its
// parent is still open. The walk owns `root`. Answers false when a callback stopped the walk or a
// directory could not be read to its end.
template <typename Visit, typename Leave>
bool walkTree(DirHandle root, const std::string& rootPrefix, Visit&& visit, Leave&& leave)
{
    // One open directory on the way down. The prefix ends in a slash, and self is the directory's
    // own entry, kept for the later leave call. The root's self stays blank because leave is not
    // called for the root.
    struct Frame {
        DirHandle dir;
        std::string prefix;
        Entry self;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{std::move(root), rootPrefix, Entry{}});
    bool ok = true;
    while (ok && !stack.empty()) {
        DIR* dir = stack.back().dir.get();
        // readdir returns null both at the end and on an error. Only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            if (errno != 0)
                ok = false;
            // The finished frame is moved out before the pop, so that its entry outlives the stack
            // slot and the parent becomes the top.
            Frame done = std::move(stack.back());
            stack.pop_back();
            if (stack.empty())
                break;
            // The directory's own descriptor is given back before leave runs; the parent's, now on
            // top, is what leave needs to act on the name.
            done.dir.reset();
            done.self.parentFd = ::dirfd(stack.back().dir.get());
            if (ok && !leave(done.self, true))
                ok = false;
            continue;
        }
        if (isDotOrDotDot(d->d_name))
            continue;
        Entry entry;
        entry.parentFd = ::dirfd(dir);
        entry.name = d->d_name;
        entry.path = stack.back().prefix + entry.name;
        entry.kind = kindOf(entry.parentFd, d);
        const Step step = visit(entry);
        if (step == Step::Stop) {
            ok = false;
        } else if (step == Step::Descend) {
            DirHandle sub;
            // The root already counts as one frame, so directories are opened down to
            // kMaxTreeDepth levels below it. A deeper one leaves sub empty and is reported through
            // leave with opened = false.
            if (stack.size() <= kMaxTreeDepth)
                sub = openDirectory(entry.parentFd, entry.name.c_str(), false);
            if (!sub) {
                if (!leave(entry, false))
                    ok = false;
                continue;
            }
            // Built before the push, because the entry is moved into the frame there and its path
            // is gone afterwards.
            std::string prefix = entry.path + "/";
            stack.push_back(Frame{std::move(sub), std::move(prefix), std::move(entry)});
        }
    }
    return ok;
}

// Reads the text of a link, whatever its length. On failure ok is false and the text is empty.
std::string readLinkAt(int dirFd, const char* name, bool& ok)
{
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(dirFd, name, target.data(), target.size());
        if (n < 0) {
            ok = false;
            return std::string();
        }
        // readlinkat cuts a long target without an error, so a completely filled buffer may be a
        // cut one. A target of 300 bytes fills the first 256, the buffer grows to 512, and the
        // second call returns 300, which is below 512. A target of exactly 256 bytes also takes a
        // second round.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            ok = true;
            return target;
        }
        target.resize(target.size() * 2);
    }
}

}  // namespace

// Lists the bare names of one level, in the order readdir gives them. Asking for neither files nor
// directories, or naming a folder that cannot be opened, gives an empty list.
std::vector<std::string> listDirectory(std::string_view directory, int flags,
                                       const std::vector<std::string>& filters)
{
    std::vector<std::string> names;
    std::string cpath;
    if ((flags & (kListFiles | kListDirs)) == 0 || !detail::toCPath(toNativeSeparators(directory), cpath)
        || cpath.empty())
        return names;
    DirHandle dir = openDirectory(AT_FDCWD, cpath.c_str(), true);
    if (!dir)
        return names;
    const int fd = ::dirfd(dir.get());
    while (const dirent* d = ::readdir(dir.get())) {
        if (isDotOrDotDot(d->d_name))
            continue;
        const Kind kind = kindOf(fd, d);
        // A link counts as what it leads to. Whatever is not a directory, dangling links and
        // devices included, is listed under kListFiles.
        const bool isDir = kind == Kind::Directory || (kind == Kind::Link && linksToDirectory(fd, d->d_name));
        if (!(flags & (isDir ? kListDirs : kListFiles)))
            continue;
        // Without filters each name is wanted; otherwise one matching filter is enough and the
        // loop ends there.
        bool wanted = filters.empty();
        for (std::size_t i = 0; !wanted && i < filters.size(); ++i)
            wanted = matchesNameFilter(d->d_name, filters[i]);
        if (wanted)
            names.emplace_back(d->d_name);
    }
    return names;
}

// Searches the whole tree and returns paths that begin with the root. The filter is held against
// the bare name of non-directories, so it does not keep the walk out of any directory. The walk's
// answer is not used: if reading breaks off, the files found up to then are returned.
std::vector<std::string> findFiles(std::string_view directory, std::string_view filter)
{
    std::vector<std::string> found;
    std::string root;
    if (!detail::toCPath(toLongPath(directory), root) || root.empty())
        return found;
    DirHandle dir = openDirectory(AT_FDCWD, root.c_str(), true);
    if (!dir)
        return found;
    walkTree(
        std::move(dir), withSlash(root),
        [&](const Entry& e) {
            if (e.kind == Kind::Directory)
                return Step::Descend;
            // Skipped altogether: not a file to report, and entering it could lead outside the
            // tree or round in a loop.
            if (e.kind == Kind::Link && linksToDirectory(e.parentFd, e.name.c_str()))
                return Step::Next;
            if (filter.empty() || matchesNameFilter(e.name, filter))
                found.push_back(e.path);
            return Step::Next;
        },
        [](const Entry&, bool) { return true; });
    return found;
}

bool makeDirectoryLevel(std::string_view path)
{
    std::string cpath;
    if (!detail::toCPath(toNativeSeparators(path), cpath) || cpath.empty())
        return false;
    if (::mkdir(cpath.c_str(), 0777) == 0)
        return true;
    // mkdir also fails when the name exists. That counts as success if it is a directory or a link
    // to one; a missing parent still fails, as just one level is made.
    struct stat st {};
    return ::stat(cpath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeTree(std::string_view path)
{
    std::string root;
    if (!detail::toCPath(toLongPath(path), root) || root.empty())
        return false;
    // Emptying the whole file system is never what a caller means, whatever
    // the spelling ("/", "//", "/tmp/..").
    if (absolutePath(root).find_first_not_of('/') == std::string::npos)
        return false;
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0)
        return false;
    // A link to a directory is removed itself and its target stays untouched. A link to anything
    // else, or a dangling one, is refused.
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        return ::stat(root.c_str(), &target) == 0 && S_ISDIR(target.st_mode) && ::unlink(root.c_str()) == 0;
    }
    if (!S_ISDIR(st.st_mode))
        return false;
    {
        DirHandle dir = openDirectory(AT_FDCWD, root.c_str(), false);
        if (dir) {
            // Single failures are not final: the last rmdir tells whether the
            // tree is gone.
            walkTree(
                std::move(dir), withSlash(root),
                [](const Entry& e) {
                    // Descending first lets leave remove the directory once its contents are gone,
                    // since rmdir works only on an empty one.
                    if (e.kind == Kind::Directory)
                        return Step::Descend;
                    ::unlinkat(e.parentFd, e.name.c_str(), 0);
                    return Step::Next;
                },
                [](const Entry& e, bool) {
                    ::unlinkat(e.parentFd, e.name.c_str(), AT_REMOVEDIR);
                    // The walk goes on even if the directory could not be opened or removed. An
                    // empty directory without read permission, for example, can still be removed
                    // by the call above.
                    return true;
                });
        }
    }
    return ::rmdir(root.c_str()) == 0;
}

// Copies into the destination, merging with directories already there and replacing other entries
// of the same name. The first failure ends the copy, and what was copied until then stays.
bool copyTree(std::string_view source, std::string_view destination)
{
    std::string from;
    std::string to;
    if (!detail::toCPath(toLongPath(source), from) || !detail::toCPath(toLongPath(destination), to)
        || from.empty() || to.empty())
        return false;
    if (!makeDirectoryPath(to))
        return false;
    // Device and inode identify the destination however its path is spelled; the walk uses them to
    // recognise it inside the source.
    struct stat destinationRoot {};
    if (::stat(to.c_str(), &destinationRoot) != 0)
        return false;
    DirHandle dir = openDirectory(AT_FDCWD, from.c_str(), true);
    if (!dir)
        return false;
    const std::string fromPrefix = withSlash(from);
    const std::string toPrefix = withSlash(to);
    // Swaps one root for the other: with "/a/" and "/b/", "/a/x/y" loses its first 3 characters
    // and becomes "/b/x/y".
    const auto destinationOf = [&](const Entry& e) { return toPrefix + e.path.substr(fromPrefix.size()); };

    // Clears a non-directory out of the way; a directory there is kept for a
    // directory and refused for anything else.
    const auto clearFor = [](const std::string& target, bool wantDirectory) {
        // lstat looks at the entry itself, so a link to a directory is unlinked and not mistaken
        // for a directory to keep. A missing target is fine; other errors are not.
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0)
            return errno == ENOENT;
        if (S_ISDIR(st.st_mode))
            return wantDirectory;
        return ::unlink(target.c_str()) == 0;
    };

    return walkTree(
        std::move(dir), fromPrefix,
        [&](const Entry& e) {
            const std::string target = destinationOf(e);
            if (e.kind == Kind::Directory) {
                // The destination may lie inside the source, as when "/a" is copied to "/a/b".
                // Entering it would copy the copy into itself, level after level, so it is left
                // out.
                struct stat st {};
                if (::fstatat(e.parentFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0
                    && st.st_dev == destinationRoot.st_dev && st.st_ino == destinationRoot.st_ino)
                    return Step::Next;
                if (!clearFor(target, true))
                    return Step::Stop;
                if (::mkdir(target.c_str(), 0777) != 0 && errno != EEXIST)
                    return Step::Stop;
                return Step::Descend;
            }
            if (e.kind == Kind::Link) {
                bool ok = false;
                // Links are recreated with the same text and not followed. A relative link
                // therefore resolves from its new place.
                const std::string linkTarget = readLinkAt(e.parentFd, e.name.c_str(), ok);
                if (!ok || !clearFor(target, false) || ::symlink(linkTarget.c_str(), target.c_str()) != 0)
                    return Step::Stop;
                return Step::Next;
            }
            // A link left at the destination would send the bytes elsewhere.
            if (!clearFor(target, false))
                return Step::Stop;
            return detail::copyFileAt(e.parentFd, e.name.c_str(), detail::SourceLinks::Refuse, target, true) == 0
                       ? Step::Next
                       : Step::Stop;
        },
        [](const Entry&, bool opened) { return opened; });
}

}  // namespace ry::plat
