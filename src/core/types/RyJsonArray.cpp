/*
 * Checked element access: the index is compared with the size first, so an empty array rejects
 * every index.
 */
#include "core/types/RyJsonArray.h"

#include <stdexcept>

RyJsonValue& RyJsonArray::at(std::size_t index)
{
    if (index >= values_.size())
        throw std::out_of_range("Index out of bounds");
    return values_[index];
}

const RyJsonValue& RyJsonArray::at(std::size_t index) const
{
    if (index >= values_.size())
        throw std::out_of_range("Index out of bounds");
    return values_[index];
}
