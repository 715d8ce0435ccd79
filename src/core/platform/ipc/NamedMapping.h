// A named shared-memory mapping: create-or-open by name and size, mapped
// read-write (MAP_SHARED) for the handle's life.
//
// A new mapping (or a crash orphan) is zero-filled to its size and reported
// Created; a mapping some process holds is reported Existed, and answers
// SizeMismatch (left untouched) when its size differs. A held mapping is never
// resized. The view stays valid until close() or destruction.
//
// One owner; movable. The view may be shared by any thread of the process.
#pragma once

#include "core/platform/ipc/NamedObjectFile.h"

namespace ry::plat {

class NamedMapping {
public:
    // Status: Created, Existed, Refused, SizeMismatch, MapFailed (the file
    // could not be mapped) or SystemError (errorNumber set). On failure the
    // handle stays closed.
    [[nodiscard]] IpcOpenResult open(std::string_view name, std::uint64_t size)
    {
        return file_.open(name, IpcObjectKind::Mapping, size);
    }

    void close() noexcept { file_.close(); }
    bool isOpen() const noexcept { return file_.isOpen(); }
    void* view() const noexcept { return file_.view(); }
    std::uint64_t size() const noexcept { return file_.size(); }

private:
    NamedObjectFile file_;
};

}  // namespace ry::plat
