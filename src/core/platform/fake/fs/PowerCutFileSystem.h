// Test file system: the real files of one test folder, with a record of what
// a power cut would keep, and cutPower() to bring the folder to that state.
//
// What counts as durable, in the harshest order the store must survive:
//  - a file's bytes as of its last data flush (syncData); a file never
//    flushed is empty;
//  - each folder's entries (name -> file) as of that folder's last flush
//    (syncFolder): a file created, or a rename made, after it is undone, and
//    a target replaced by an undone rename gets its previous bytes back;
//  - an unlink, at once;
//  - folders themselves, always.
// The files already in the folder when the fake is made count as durable.
// All work on the folder must go through the fake; files made around it are
// removed by cutPower().
//
// cutPower() first blocks every later call for good (other threads of a
// child stop where they are), then rewrites the folder. Every call is safe
// on any thread; calls are serialised. Header-only; test code only.
#pragma once

#include "core/platform/fs/DurableFileSystem.h"

#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace ry::plat::fake {

class PowerCutFileSystem : public ForwardingDurableFileSystem {
public:
    explicit PowerCutFileSystem(std::string root, DurableFileSystem& target = DurableFileSystem::system())
        : ForwardingDurableFileSystem(target), root_(std::move(root))
    {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file(ec) || it->is_symlink(ec))
                continue;
            const std::string path = it->path().string();
            const int id = nextId_++;
            nodes_[id] = Node{readWholeFile(path), true};
            const auto [folder, name] = split(path);
            current_[folder][name] = id;
            durable_[folder][name] = id;
        }
    }

    void cutPower()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cut_ = true;
        std::vector<std::string> folders;
        for (const auto& [folder, entries] : current_)
            folders.push_back(folder);
        for (const auto& [folder, entries] : durable_)
            folders.push_back(folder);
        for (const std::string& folder : folders) {
            for (const auto& [name, id] : current_[folder])
                ::unlink((folder + "/" + name).c_str());
        }
        for (const std::string& folder : folders) {
            for (const auto& [name, id] : durable_[folder]) {
                const Node& node = nodes_[id];
                writeWholeFile(folder + "/" + name, node.synced ? node.durable : std::string());
            }
        }
    }

    int open(std::string_view path, DurableOpenMode mode, UniqueFd& out) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        const int err = target_.open(path, mode, out);
        if (err == 0)
            fds_[out.get()] = nodeFor(path);
        return err;
    }
    int syncData(int fd) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        const int err = target_.syncData(fd);
        const auto it = fds_.find(fd);
        if (err == 0 && it != fds_.end()) {
            Node& node = nodes_[it->second];
            node.durable = readDescriptor(fd);
            node.synced = true;
        }
        return err;
    }
    int rename(std::string_view from, std::string_view to) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        const int err = target_.rename(from, to);
        if (err == 0) {
            const auto [fromFolder, fromName] = split(std::string(from));
            const auto [toFolder, toName] = split(std::string(to));
            auto& source = current_[fromFolder];
            const auto it = source.find(fromName);
            const int id = it == source.end() ? newNode() : it->second;
            if (it != source.end())
                source.erase(it);
            current_[toFolder][toName] = id;
        }
        return err;
    }
    int syncFolder(std::string_view path, bool* opened = nullptr) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        const int err = target_.syncFolder(path, opened);
        if (err == 0) {
            const std::string folder = trimmedFolder(std::string(path));
            durable_[folder] = current_[folder];
        }
        return err;
    }
    int unlink(std::string_view path) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        const int err = target_.unlink(path);
        if (err == 0) {
            const auto [folder, name] = split(std::string(path));
            current_[folder].erase(name);
            durable_[folder].erase(name);
        }
        return err;
    }
    int lockFile(std::string_view path, UniqueFd& out) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        const int err = target_.lockFile(path, out);
        if (err == 0)
            nodeFor(path);
        return err;
    }

    // Every other call only waits for a cut and forwards.
    int readAt(int fd, std::uint64_t offset, void* buffer, std::size_t length, std::size_t& moved) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        return target_.readAt(fd, offset, buffer, length, moved);
    }
    int writeAt(int fd, std::uint64_t offset, const void* data, std::size_t length,
                std::size_t& moved) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        return target_.writeAt(fd, offset, data, length, moved);
    }
    int writeAtPosition(int fd, const void* data, std::size_t length, std::size_t& moved) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        return target_.writeAtPosition(fd, data, length, moved);
    }
    int truncate(int fd, std::uint64_t length) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        return target_.truncate(fd, length);
    }
    int fileSize(int fd, std::uint64_t& size) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        return target_.fileSize(fd, size);
    }
    int mapFile(std::string_view path, DurableMapping& out, DurableMapStep* failedStep = nullptr) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        return target_.mapFile(path, out, failedStep);
    }
    int makeFolders(std::string_view path) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        return target_.makeFolders(path);
    }
    int listFiles(std::string_view folder, std::vector<std::string>& names) noexcept override
    {
        std::unique_lock<std::mutex> lock = enter();
        return target_.listFiles(folder, names);
    }

private:
    struct Node {
        std::string durable;
        bool synced = false;
    };

    // Waits for good once the power is cut.
    std::unique_lock<std::mutex> enter()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        blocked_.wait(lock, [this] { return !cut_; });
        return lock;
    }

    static std::string trimmedFolder(std::string folder)
    {
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        return folder;
    }

    static std::pair<std::string, std::string> split(const std::string& path)
    {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return {".", path};
        return {trimmedFolder(slash == 0 ? std::string("/") : path.substr(0, slash)), path.substr(slash + 1)};
    }

    int newNode()
    {
        const int id = nextId_++;
        nodes_[id] = Node{};
        return id;
    }

    // The file now at `path`, made known when the open created it.
    int nodeFor(std::string_view path)
    {
        const auto [folder, name] = split(std::string(path));
        auto& entries = current_[folder];
        const auto it = entries.find(name);
        if (it != entries.end())
            return it->second;
        const int id = newNode();
        entries[name] = id;
        return id;
    }

    static std::string readDescriptor(int fd)
    {
        std::string bytes;
        char buffer[65536];
        for (off_t offset = 0;;) {
            const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
        return bytes;
    }

    static std::string readWholeFile(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::string();
        std::string bytes = readDescriptor(fd);
        ::close(fd);
        return bytes;
    }

    static void writeWholeFile(const std::string& path, const std::string& bytes)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    std::string root_;
    std::mutex mutex_;
    std::condition_variable blocked_;
    bool cut_ = false;
    int nextId_ = 1;
    std::map<int, Node> nodes_;
    std::map<std::string, std::map<std::string, int>> current_;
    std::map<std::string, std::map<std::string, int>> durable_;
    std::map<int, int> fds_;
};

}  // namespace ry::plat::fake
