// A JSON array: a sequence of RyJsonValue in insertion order.
//
// A plain value: copies are deep, const use from several threads is safe,
// mutation needs one owner. Failure: at throws std::out_of_range
// "Index out of bounds" for an index not below size().
#pragma once

#include "core/types/RyJsonValue.h"

#include <cstddef>
#include <initializer_list>
#include <vector>

class RyJsonArray {
public:
    using iterator = std::vector<RyJsonValue>::iterator;
    using const_iterator = std::vector<RyJsonValue>::const_iterator;

    RyJsonArray() = default;
    RyJsonArray(std::initializer_list<RyJsonValue> values) : values_(values) {}
    explicit RyJsonArray(std::vector<RyJsonValue> values) : values_(std::move(values)) {}

    std::size_t size() const noexcept { return values_.size(); }
    bool isEmpty() const noexcept { return values_.empty(); }
    bool empty() const noexcept { return values_.empty(); }
    void clear() noexcept { values_.clear(); }
    void reserve(std::size_t n) { values_.reserve(n); }

    void append(const RyJsonValue& value) { values_.push_back(value); }
    void append(RyJsonValue&& value) { values_.push_back(std::move(value)); }
    void push_back(const RyJsonValue& value) { values_.push_back(value); }
    void push_back(RyJsonValue&& value) { values_.push_back(std::move(value)); }

    // Throws std::out_of_range "Index out of bounds" when index >= size().
    RyJsonValue& at(std::size_t index);
    const RyJsonValue& at(std::size_t index) const;

    iterator begin() noexcept { return values_.begin(); }
    iterator end() noexcept { return values_.end(); }
    const_iterator begin() const noexcept { return values_.begin(); }
    const_iterator end() const noexcept { return values_.end(); }

    const std::vector<RyJsonValue>& values() const noexcept { return values_; }

private:
    std::vector<RyJsonValue> values_;
};
