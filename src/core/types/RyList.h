// The framework's growable list: a std::vector underneath, elements stored
// contiguously in order. RyString::split returns RyList<RyString>; other
// classes keep callbacks and names in it.
//
// A plain value without locking: one list may be read from several threads
// at once but must not be changed while another thread uses it. Copies are
// deep (element-wise). The four framework operations (append, first, insert,
// removeAt) have fixed failure texts; everything else behaves as the vector
// it wraps (operator[] unchecked, at() checked by the vector).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

template <typename T>
class RyList {
public:
    using value_type = T;
    using size_type = std::size_t;
    using reference = T&;
    using const_reference = const T&;
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    RyList() = default;
    RyList(std::initializer_list<T> items) : items_(items) {}
    explicit RyList(std::vector<T> items) : items_(std::move(items)) {}

    // Adds at the end.
    void append(const T& value) { items_.push_back(value); }
    void append(T&& value) { items_.push_back(std::move(value)); }
    void push_back(const T& value) { items_.push_back(value); }
    void push_back(T&& value) { items_.push_back(std::move(value)); }

    // The first element; an empty list throws std::runtime_error
    // "Cannot access first element of an empty container".
    T& first()
    {
        if (items_.empty())
            throw std::runtime_error("Cannot access first element of an empty container");
        return items_.front();
    }
    const T& first() const
    {
        if (items_.empty())
            throw std::runtime_error("Cannot access first element of an empty container");
        return items_.front();
    }

    // Inserts before `index`; index == size() appends. A larger index throws
    // std::out_of_range "Index out of range" and leaves the list unchanged.
    void insert(size_type index, const T& value)
    {
        if (index > items_.size())
            throw std::out_of_range("Index out of range");
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), value);
    }
    void insert(size_type index, T&& value)
    {
        if (index > items_.size())
            throw std::out_of_range("Index out of range");
        items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(value));
    }

    // Removes the element at `index` and closes the gap. An index not below
    // size() throws std::out_of_range "Index out of range"; the list is unchanged.
    void removeAt(size_type index)
    {
        if (index >= items_.size())
            throw std::out_of_range("Index out of range");
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    }

    size_type size() const noexcept { return items_.size(); }
    bool isEmpty() const noexcept { return items_.empty(); }
    bool empty() const noexcept { return items_.empty(); }
    void clear() noexcept { items_.clear(); }
    void reserve(size_type n) { items_.reserve(n); }

    T& operator[](size_type i) { return items_[i]; }
    const T& operator[](size_type i) const { return items_[i]; }
    T& at(size_type i) { return items_.at(i); }
    const T& at(size_type i) const { return items_.at(i); }

    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    const_iterator cbegin() const noexcept { return items_.cbegin(); }
    const_iterator cend() const noexcept { return items_.cend(); }

    T* data() noexcept { return items_.data(); }
    const T* data() const noexcept { return items_.data(); }

    // The underlying vector, for code written against the standard library.
    const std::vector<T>& toStdVector() const noexcept { return items_; }

    friend bool operator==(const RyList& a, const RyList& b) { return a.items_ == b.items_; }

private:
    std::vector<T> items_;
};
