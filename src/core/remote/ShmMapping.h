// Typed shared-memory mappings: ShmMappingT<Layout> over one layout of
// ShmLayouts.h, and ShmMapping<4096>, the signal slot.
//
//   auto slot = ry::ipc::ShmMapping<4096>::open(name, typeId);
//   auto queue = ry::ipc::ShmMappingT<ry::ipc::ShmQueueLayout<4096, 100>>::open(name, typeId);
//
// open() creates or opens and checks the mapping as ShmMappingBase.h says and
// throws its runtime errors; the shared record stays mapped until its last
// holder lets go. Safe to call from any thread.
#pragma once

#include "core/remote/ShmLayouts.h"
#include "core/remote/ShmMappingBase.h"

#include <memory>

namespace ry::ipc {

template <typename Layout>
class ShmMappingT : public ShmMappingBase {
public:
    static std::shared_ptr<ShmMappingT> open(const RyString& name, std::uint64_t typeId)
    {
        std::shared_ptr<ShmMappingT> mapping(new ShmMappingT());
        mapping->openOrThrow_(name, typeId, description());
        return mapping;
    }

    Layout* layout() const noexcept { return static_cast<Layout*>(view()); }

private:
    ShmMappingT() = default;

    static const LayoutDescription& description() noexcept
    {
        static_assert(offsetof(Layout, magic) == 0 && offsetof(Layout, version) == 4 && offsetof(Layout, typeId) == 8,
                      "every layout starts with magic, version and type id");
        static const LayoutDescription s{sizeof(Layout), Layout::kMagic, Layout::kVersion,
                                  [](void* view, std::uint64_t typeId) noexcept {
                                      Layout::initialise(static_cast<Layout*>(view), typeId);
                                  }};
        return s;
    }
};

template <std::uint32_t PayloadBytes>
using ShmMapping = ShmMappingT<ShmSlotLayout<PayloadBytes>>;

}  // namespace ry::ipc
