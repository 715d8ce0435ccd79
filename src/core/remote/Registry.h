// ry::ipc::Registry: the address of an object that owns channels, its
// domain and its object path, both copied at construction.
//
// Endpoints keep a pointer to their registry, so it must outlive them (a
// remote object embeds one). Immutable after construction; any thread.
#pragma once

#include "core/types/RyString.h"

namespace ry::ipc {

class Registry {
public:
    Registry(const RyString& domain, const RyString& object) : domain_(domain), object_(object) {}

    const RyString& domain() const noexcept { return domain_; }
    const RyString& object() const noexcept { return object_; }

private:
    RyString domain_;
    RyString object_;
};

}  // namespace ry::ipc
