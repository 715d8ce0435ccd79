/*
 * Stores a signal key's bytes inline when they fit, in a string otherwise.
 */
#include "core/object/RySignalKey.h"

#include <utility>

RySignalKey::RySignalKey(std::type_index type, std::string bytes) : type_(type), size_(bytes.size())
{
    if (size_ <= kInlineBytes) {
        std::memcpy(inline_, bytes.data(), size_);
    } else {
        long_ = std::move(bytes);
    }
}
