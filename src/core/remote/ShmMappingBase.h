// The open-or-create of a typed shared-memory mapping, one implementation for
// every layout (signal slot, ring queues of each capacity).
//
// Both ends run the same steps, so the first process to arrive creates and
// initialises: create-or-open the named mapping, then, under the name +
// "_init" mutex, check the header (magic, version, type id) and initialise it
// only when magic and version are both 0. The check runs whatever the create
// reported, because another process may have initialised a mapping between
// its creation and the creator's turn at "_init"; a layout or type mismatch
// leaves the existing mapping untouched. A successful open therefore
// guarantees the same layout and the same payload signature at both ends.
//
// Failures throw std::runtime_error with these exact texts (peers and callers
// rely on them):
//   "CreateFileMapping failed"      the mapping could not be created or opened
//   "MapViewOfFile failed"          it could not be mapped
//   "CreateMutex(init) failed"      the "_init" mutex could not be made or taken
//   "SHM layout mismatch (magic/version)"   another layout holds the name
//     (including a held mapping of another size, such as a queue name that
//     holds a slot)
//   "SHM type mismatch (subscriber/publisher types differ)"
//
// The record is held through a shared pointer (ShmMappingT::open); the last
// holder's release unmaps the view and closes the handle. The view may be
// used from any thread; what guards its contents is the channel's "_mtx".
#pragma once

#include "core/platform/ipc/NamedMapping.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>

namespace ry::ipc {

class ShmMappingBase {
public:
    struct LayoutDescription {
        std::uint64_t size;
        std::uint32_t magic;
        std::uint32_t version;
        void (*initialise)(void* view, std::uint64_t typeId) noexcept;
    };

    ShmMappingBase(const ShmMappingBase&) = delete;
    ShmMappingBase& operator=(const ShmMappingBase&) = delete;

    // The mapping name, as opened.
    const RyString& name() const noexcept { return name_; }
    // Start of the mapped view; valid for the record's life.
    void* view() const noexcept { return view_; }

protected:
    ShmMappingBase() = default;
    ~ShmMappingBase() = default;

    // The steps above; throws with the texts above and leaves the record
    // closed on failure.
    void openOrThrow_(const RyString& name, std::uint64_t typeId, const LayoutDescription& layout);

private:
    // Set once by openOrThrow_ and fixed for the record's life.
    RyString name_;
    void* view_ = nullptr;             // the mapping's view; its contents are guarded by "_mtx"
    ry::plat::NamedMapping mapping_;   // the one handle; released with the record
};

namespace detail {

// Test hook: called by every open between the mapping's create-or-open and
// the wait for "_init", with the name and whether the mapping existed. Empty
// (the default) does nothing. Set it before the opens it should see.
using ShmOpenHook = std::function<void(const RyString& name, bool existed)>;
void TEST_setShmOpenHook(ShmOpenHook hook);

}  // namespace detail

}  // namespace ry::ipc
