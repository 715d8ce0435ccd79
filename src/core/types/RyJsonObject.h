// A JSON object: an ordered map from key text to RyJsonValue.
//
// Keys are ordered as byte strings (unsigned bytes, a proper prefix first), so
// iteration, equality and the writer visit members in ascending key order,
// never in insertion order ("\xC3\xA9" sorts after "z"). A key occurs once;
// storing under an existing key replaces its value.
//
// A plain value: copies are deep, const use from several threads is safe,
// mutation needs one owner. References and iterators stay valid until the
// member is removed or the object destroyed.
#pragma once

#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>

class RyJsonObject {
    using Map = std::map<RyString, RyJsonValue>;

public:
    // Iterators over (key, value) in key order. key() answers a copy of the
    // key text; value(), * and -> the member's value.
    template <typename MapIterator, typename Value>
    class BasicIterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = RyJsonValue;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        BasicIterator() = default;
        explicit BasicIterator(MapIterator it) : it_(it) {}

        RyString key() const { return it_->first; }
        Value& value() const { return it_->second; }
        Value& operator*() const { return it_->second; }
        Value* operator->() const { return &it_->second; }
        BasicIterator& operator++()
        {
            ++it_;
            return *this;
        }
        BasicIterator operator++(int)
        {
            BasicIterator old = *this;
            ++it_;
            return old;
        }
        BasicIterator& operator--()
        {
            --it_;
            return *this;
        }
        friend bool operator==(const BasicIterator& a, const BasicIterator& b) { return a.it_ == b.it_; }
        MapIterator base() const { return it_; }

    private:
        MapIterator it_{};
    };
    using iterator = BasicIterator<Map::iterator, RyJsonValue>;
    using const_iterator = BasicIterator<Map::const_iterator, const RyJsonValue>;

    RyJsonObject() = default;
    // The members in order; a repeated key keeps its last value.
    RyJsonObject(std::initializer_list<std::pair<RyString, RyJsonValue>> members);

    // The member under key, inserting a Null member first when absent. A null
    // C-string key means the empty key.
    RyJsonValue& operator[](const char* key);
    RyJsonValue& operator[](const std::string& key);
    RyJsonValue& operator[](const RyString& key);

    // The member under key, or a process-wide Null value (one per overload,
    // read-only) when absent; nothing is inserted. A null C-string key means
    // the empty key.
    const RyJsonValue& at(const char* key) const;
    const RyJsonValue& at(const std::string& key) const;
    const RyJsonValue& at(const RyString& key) const;

    // A null C-string key means the empty key.
    bool contains(const char* key) const;
    bool contains(const std::string& key) const;
    bool contains(const RyString& key) const;

    // Stores a copy of value under key (replacing an existing member).
    void insert(const RyString& key, const RyJsonValue& value);
    void insert(const RyString& key, RyJsonValue&& value);
    // Removes the member; an absent key changes nothing. Answers whether one
    // was removed.
    bool remove(const RyString& key);

    std::size_t size() const noexcept { return members_.size(); }
    bool isEmpty() const noexcept { return members_.empty(); }
    bool empty() const noexcept { return members_.empty(); }
    void clear() noexcept { members_.clear(); }

    iterator begin() { return iterator(members_.begin()); }
    iterator end() { return iterator(members_.end()); }
    const_iterator begin() const { return const_iterator(members_.begin()); }
    const_iterator end() const { return const_iterator(members_.end()); }
    iterator find(const RyString& key) { return iterator(members_.find(key)); }
    const_iterator find(const RyString& key) const { return const_iterator(members_.find(key)); }
    iterator erase(iterator position) { return iterator(members_.erase(position.base())); }

    // Deep merge of source into this object, in key order: where both hold an
    // Object under a key, the two merge recursively (RyJsonValue::mergeFrom);
    // otherwise the source member replaces (or adds) this one, a Null
    // included.
    void mergeFrom(const RyJsonObject& source);

private:
    Map members_;
};

// Stores a copy of value in object under key: '\' counts as '/', the key is
// split at '/' and empty segments are skipped; each segment but the last names
// a member object, created when missing and replacing a member that is not an
// object. A key without non-empty segments changes nothing.
void insertByPath(const RyString& key, const RyJsonValue& value, RyJsonObject& object);
