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
//
// Storage: the members live in blocks owned by the object and never move, so
// references survive every insertion and every move of the object; a sorted
// vector of member pointers gives binary-search lookup and ordered iteration.
// A parsed or copied object holds all its members in one block, and one held
// by a value shares a single allocation with its shared-pointer record (the
// block outlives that record when the object was moved elsewhere).
#pragma once

#include "core/types/RyJsonText.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class RyJsonObject {
    struct Member {
        RyJsonText key;
        RyJsonValue value;
    };
    // The member pointers in key order: a plain array, either on the heap or
    // (for an object built in one step) at the end of the members' block.
    class Index {
    public:
        Index() = default;
        Index(Index&& other) noexcept
            : data_(other.data_), size_(other.size_), capacity_(other.capacity_), owned_(other.owned_)
        {
            other.forget_();
        }
        Index& operator=(Index&& other) noexcept
        {
            if (this != &other) {
                release_();
                data_ = other.data_;
                size_ = other.size_;
                capacity_ = other.capacity_;
                owned_ = other.owned_;
                other.forget_();
            }
            return *this;
        }
        Index(const Index&) = delete;
        Index& operator=(const Index&) = delete;
        ~Index() { release_(); }

        std::size_t size() const noexcept { return size_; }
        bool empty() const noexcept { return size_ == 0; }
        Member* operator[](std::size_t i) const noexcept { return data_[i]; }
        Member*& operator[](std::size_t i) noexcept { return data_[i]; }
        Member** begin() const noexcept { return data_; }
        Member** end() const noexcept { return data_ + size_; }

        void clear() noexcept
        {
            release_();
            forget_();
        }
        // Room for n pointers (on the heap when the present room is smaller).
        void reserve(std::size_t n);
        // Storage that the block owns, for an empty index.
        void useStorage(Member** storage, std::size_t capacity) noexcept
        {
            clear();
            data_ = storage;
            capacity_ = capacity;
        }
        void push_back(Member* member)
        {
            if (size_ == capacity_)
                reserve(size_ + 1);
            data_[size_++] = member;
        }
        // Sets the index to the n members at `members`, in that order;
        // needs room for them.
        void fill(Member* members, std::size_t n) noexcept
        {
            for (std::size_t i = 0; i < n; ++i)
                data_[i] = members + i;
            size_ = n;
        }
        // Needs room for one more (reserve first).
        void insert(std::size_t position, Member* member) noexcept;
        void erase(std::size_t position) noexcept;
        void shrink(std::size_t n) noexcept { size_ = n; }

    private:
        void release_() noexcept
        {
            if (owned_)
                delete[] data_;
        }
        void forget_() noexcept
        {
            data_ = nullptr;
            size_ = 0;
            capacity_ = 0;
            owned_ = false;
        }

        Member** data_ = nullptr;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
        bool owned_ = false;
    };

public:
    // Iterators over (key, value) in key order. key() answers a copy of the
    // key text; value(), * and -> the member's value. An iterator names its
    // member, not a position: after other members were inserted or removed it
    // finds its place again on the next step.
    template <typename Value>
    class BasicIterator {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = RyJsonValue;
        using difference_type = std::ptrdiff_t;
        using pointer = Value*;
        using reference = Value&;

        BasicIterator() = default;

        RyString key() const { return RyString(member_->key.view()); }
        Value& value() const { return member_->value; }
        Value& operator*() const { return member_->value; }
        Value* operator->() const { return &member_->value; }
        BasicIterator& operator++()
        {
            resync_();
            ++position_;
            member_ = position_ < index_->size() ? (*index_)[position_] : nullptr;
            return *this;
        }
        BasicIterator operator++(int)
        {
            BasicIterator old = *this;
            ++*this;
            return old;
        }
        BasicIterator& operator--()
        {
            if (member_ == nullptr)
                position_ = index_->size();
            else
                resync_();
            --position_;
            member_ = (*index_)[position_];
            return *this;
        }
        BasicIterator operator--(int)
        {
            BasicIterator old = *this;
            --*this;
            return old;
        }
        friend bool operator==(const BasicIterator& a, const BasicIterator& b) { return a.member_ == b.member_; }

    private:
        friend class RyJsonObject;
        BasicIterator(const Index* index, std::size_t position)
            : index_(index), position_(position), member_(position < index->size() ? (*index)[position] : nullptr)
        {
        }
        void resync_()
        {
            if (position_ >= index_->size() || (*index_)[position_] != member_)
                position_ = RyJsonObject::positionOf_(*index_, member_->key.view());
        }

        const Index* index_ = nullptr;
        std::size_t position_ = 0;
        Member* member_ = nullptr;
    };
    using iterator = BasicIterator<RyJsonValue>;
    using const_iterator = BasicIterator<const RyJsonValue>;

    RyJsonObject() = default;
    RyJsonObject(const RyJsonObject& other);
    RyJsonObject& operator=(const RyJsonObject& other);
    RyJsonObject(RyJsonObject&& other) noexcept;
    RyJsonObject& operator=(RyJsonObject&& other) noexcept;
    ~RyJsonObject();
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

    std::size_t size() const noexcept { return index_.size(); }
    bool isEmpty() const noexcept { return index_.empty(); }
    bool empty() const noexcept { return index_.empty(); }
    void clear() noexcept;

    iterator begin() { return iterator(&index_, 0); }
    iterator end() { return iterator(&index_, index_.size()); }
    const_iterator begin() const { return const_iterator(&index_, 0); }
    const_iterator end() const { return const_iterator(&index_, index_.size()); }
    iterator find(const RyString& key);
    const_iterator find(const RyString& key) const;
    iterator erase(iterator position);

    // Deep merge of source into this object, in key order: where both hold an
    // Object under a key, the two merge recursively (RyJsonValue::mergeFrom);
    // otherwise the source member replaces (or adds) this one, a Null
    // included.
    void mergeFrom(const RyJsonObject& source);

private:
    // The parser builds objects from its member stack in one step.
    friend class RyJsonDocument;
    // Values make their containers in one allocation.
    friend class RyJsonValue;

    struct Block;
    struct FreeSlot;

    struct ChunkOwners;
    template <typename T>
    class TrailingAllocator;

    // An object held by a shared pointer whose record, the object and one
    // block for `capacity` members and their index are one allocation.
    // With an arena the allocation is carved from it.
    static std::shared_ptr<RyJsonObject> makeSharedWithRoom_(std::size_t capacity, RyJsonArena* arena = nullptr);
    // The same, holding the members of [first, last) (moved in and then to
    // be forgotten, not destroyed; a repeated key keeps the last one), or a
    // copy of other's members.
    static std::shared_ptr<RyJsonObject> makeSharedFrom_(Member* first, Member* last, RyJsonArena* arena = nullptr);
    static std::shared_ptr<RyJsonObject> makeSharedCopy_(const RyJsonObject& other, RyJsonArena* arena = nullptr);

    // The first position whose key is not below key.
    static std::size_t positionOf_(const Index& index, std::string_view key) noexcept;
    const RyJsonValue* findValue_(std::string_view key) const noexcept;
    RyJsonValue& slot_(std::string_view key);

    // Storage for one member, from the free slots or the newest block.
    Member* allocate_();
    // A new block for capacity members; withIndex puts room for as many
    // index entries behind them and answers it.
    Member** reserveBlock_(std::size_t capacity, bool withIndex = false);
    void recycle_(Member* member) noexcept;
    // What becomes of the members an object takes over: destroyed later by
    // their owner, or forgotten without a destructor (the parser's stack).
    enum class Sources { Destroyed, Forgotten };
    // Moves the members in [first, last) in (a block of their own, unless
    // the object already has an empty one with room for them); a repeated
    // key keeps the last one. The object must hold no members.
    void adoptMembers_(Member* first, Member* last, Sources sources);
    // Copies other's members in, in the same way.
    void copyMembers_(const RyJsonObject& other);
    static void freeBlock_(Block* block) noexcept;
    void destroyAll_() noexcept;

    Index index_;
    Block* blocks_ = nullptr;
    FreeSlot* free_ = nullptr;
};
// Stores a copy of value in object under key: '\' counts as '/', the key is
// split at '/' and empty segments are skipped; each segment but the last names
// a member object, created when missing and replacing a member that is not an
// object. A key without non-empty segments changes nothing.
void insertByPath(const RyString& key, const RyJsonValue& value, RyJsonObject& object);
