// One holder's descriptor of a named object file, with the create-or-open and
// last-close protocol every named object kind shares.
//
// Open (under the scope directory's lock, so nobody sees a half-made object):
// an exclusive create makes a new file; an existing file whose holder lock can
// be taken exclusively is a crash orphan and is emptied and re-made; either way
// it is sized, mapped and handed to the initialiser, and reported Created. A
// held file is checked (type, owner, size) and reported Existed. The holder
// then keeps a shared `flock` on its one descriptor for the handle's life.
// Close: when no other holder remains the file is unlinked first.
//
// One owner; movable, not copyable. A copy inherited by a forked child is
// closed without touching the holder locks, which it shares with its parent.
#pragma once

#include "core/platform/handle/UniqueFd.h"
#include "core/platform/ipc/IpcObject.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ry::plat {

class NamedObjectFile {
public:
    // Runs once on a new or orphaned file, after it has been sized to `size`
    // (zero-filled) and mapped at `view` (null for events). False fails the
    // open with SystemError; errno says why.
    using Initialiser = bool (*)(void* view, void* context);

    NamedObjectFile() noexcept = default;
    NamedObjectFile(NamedObjectFile&& other) noexcept;
    NamedObjectFile& operator=(NamedObjectFile&& other) noexcept;
    NamedObjectFile(const NamedObjectFile&) = delete;
    NamedObjectFile& operator=(const NamedObjectFile&) = delete;
    ~NamedObjectFile() { close(); }

    // Closes any held object first. `size` 0 means no mapping (events).
    // Mappings answer SizeMismatch for a held file of another size; the other
    // kinds answer Refused for it.
    [[nodiscard]] IpcOpenResult open(std::string_view name, IpcObjectKind kind, std::uint64_t size,
                                     Initialiser init = nullptr, void* context = nullptr);

    // Unmaps, removes the file when this was its last holder, and closes.
    void close() noexcept;

    bool isOpen() const noexcept { return fd_.valid(); }
    int fd() const noexcept { return fd_.get(); }
    void* view() const noexcept { return view_; }
    std::uint64_t size() const noexcept { return size_; }
    const std::string& path() const noexcept { return path_; }

private:
    void moveFrom(NamedObjectFile& other) noexcept;

    UniqueFd fd_;
    std::string path_;
    void* view_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint32_t openerPid_ = 0;
};

}  // namespace ry::plat
