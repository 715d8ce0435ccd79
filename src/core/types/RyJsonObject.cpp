#include "core/types/RyJsonObject.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

// The owners of one allocation that holds a shared-pointer record (with the
// object in it) and, behind it, a block of that object's members: the record
// and the block. Whichever lets go last frees the allocation, so a block
// taken along by a move of the object outlives the record, and the record
// outlives nothing it does not need.
struct RyJsonObject::ChunkOwners {
    std::atomic<std::size_t> count;
    void* allocation;
    // The arena chunk the allocation lies in, or null for one of its own.
    RyJsonArena::Chunk* arenaChunk;

    void release() noexcept
    {
        if (count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            if (arenaChunk != nullptr)
                RyJsonArena::release(arenaChunk);
            else
                ::operator delete(allocation);
        }
    }
};

// A run of member slots; blocks form a list, newest first.
struct RyJsonObject::Block {
    Block* next;
    std::size_t capacity;
    std::size_t used;
    // Null for a block of its own allocation.
    ChunkOwners* chunk;

    Member* slots() noexcept { return reinterpret_cast<Member*>(this + 1); }
};

// Allocates the shared-pointer record with room behind it for the chunk's
// owners and a block of `blockBytes`; the record's release goes through the
// owners. The record type is the library's, so its size is only known here,
// in the rebound allocator, which is why the room's start is handed out
// through `room`.
template <typename T>
class RyJsonObject::TrailingAllocator {
public:
    using value_type = T;

    // arena may be null (the heap); it is only used while allocating, so a
    // record may outlive it.
    TrailingAllocator(std::size_t blockBytes, ChunkOwners** room, RyJsonArena* arena) noexcept
        : blockBytes_(blockBytes), room_(room), arena_(arena)
    {
    }
    template <typename U>
    TrailingAllocator(const TrailingAllocator<U>& other) noexcept
        : blockBytes_(other.blockBytes_), room_(other.room_), arena_(other.arena_)
    {
    }

    T* allocate(std::size_t n)
    {
        // allocate_shared asks for exactly one record.
        if (n != 1)
            throw std::bad_alloc();
        const std::size_t bytes = recordBytes_() + sizeof(ChunkOwners) + blockBytes_;
        RyJsonArena::Chunk* chunk = nullptr;
        void* raw = arena_ != nullptr ? arena_->allocate(bytes, chunk) : ::operator new(bytes);
        auto* owners = new (static_cast<char*>(raw) + recordBytes_()) ChunkOwners{{1}, raw, chunk};
        *room_ = owners;
        return static_cast<T*>(raw);
    }
    void deallocate(T* record, std::size_t) noexcept
    {
        reinterpret_cast<ChunkOwners*>(reinterpret_cast<char*>(record) + recordBytes_())->release();
    }

    template <typename U>
    bool operator==(const TrailingAllocator<U>& other) const noexcept
    {
        return blockBytes_ == other.blockBytes_;
    }

private:
    template <typename U>
    friend class TrailingAllocator;

    static constexpr std::size_t recordBytes_() noexcept
    {
        constexpr std::size_t align = alignof(std::max_align_t);
        return (sizeof(T) + align - 1) / align * align;
    }

    std::size_t blockBytes_;
    ChunkOwners** room_;
    RyJsonArena* arena_;
};

// A removed member's slot, kept for the next insertion.
struct RyJsonObject::FreeSlot {
    FreeSlot* next;
};

namespace {

// Growth of the blocks when members are inserted one by one: enough to make
// allocation rare, bounded so a big object does not reserve much unused room.
constexpr std::size_t kFirstBlock = 4;
constexpr std::size_t kLargestBlock = 256;

}  // namespace

RyJsonObject::RyJsonObject(std::initializer_list<std::pair<RyString, RyJsonValue>> members)
{
    std::vector<Member> staged;
    staged.reserve(members.size());
    for (const auto& member : members)
        staged.push_back(Member{RyJsonText(member.first.view()), member.second});
    adoptMembers_(staged.data(), staged.data() + staged.size(), Sources::Destroyed);
}

RyJsonObject::RyJsonObject(const RyJsonObject& other)
{
    copyMembers_(other);
}

void RyJsonObject::copyMembers_(const RyJsonObject& other)
{
    if (other.index_.empty())
        return;
    if (blocks_ == nullptr || blocks_->used != 0 || blocks_->capacity < other.index_.size())
        index_.useStorage(reserveBlock_(other.index_.size(), true), other.index_.size());
    try {
        for (const Member* member : other.index_) {
            Member* slot = allocate_();
            try {
                new (slot) Member{member->key, member->value};
            } catch (...) {
                recycle_(slot);
                throw;
            }
            index_.push_back(slot);
        }
    } catch (...) {
        destroyAll_();
        throw;
    }
}

RyJsonObject& RyJsonObject::operator=(const RyJsonObject& other)
{
    if (this != &other) {
        // other may lie inside this object: copy it whole before releasing.
        RyJsonObject copy(other);
        *this = std::move(copy);
    }
    return *this;
}

RyJsonObject::RyJsonObject(RyJsonObject&& other) noexcept
    : index_(std::move(other.index_)), blocks_(other.blocks_), free_(other.free_)
{
    other.blocks_ = nullptr;
    other.free_ = nullptr;
}

RyJsonObject& RyJsonObject::operator=(RyJsonObject&& other) noexcept
{
    if (this == &other)
        return *this;
    // other may be a member of this object: take it out before releasing.
    RyJsonObject taken(std::move(other));
    destroyAll_();
    index_ = std::move(taken.index_);
    blocks_ = taken.blocks_;
    free_ = taken.free_;
    taken.blocks_ = nullptr;
    taken.free_ = nullptr;
    return *this;
}

RyJsonObject::~RyJsonObject()
{
    destroyAll_();
}

void RyJsonObject::clear() noexcept
{
    destroyAll_();
}

void RyJsonObject::destroyAll_() noexcept
{
    // Detach first: a member's destructor never reaches back here, but the
    // object must read as empty while the values go.
    Index index = std::move(index_);
    Block* blocks = blocks_;
    blocks_ = nullptr;
    free_ = nullptr;
    for (Member* member : index)
        member->~Member();
    while (blocks != nullptr) {
        Block* next = blocks->next;
        freeBlock_(blocks);
        blocks = next;
    }
}

void RyJsonObject::freeBlock_(Block* block) noexcept
{
    if (block->chunk != nullptr)
        block->chunk->release();
    else
        ::operator delete(static_cast<void*>(block));
}

std::shared_ptr<RyJsonObject> RyJsonObject::makeSharedWithRoom_(std::size_t capacity, RyJsonArena* arena)
{
    if (capacity == 0)
        return std::make_shared<RyJsonObject>();
    static_assert(sizeof(ChunkOwners) % alignof(Block) == 0, "the block follows the owners");
    const std::size_t blockBytes = sizeof(Block) + capacity * (sizeof(Member) + sizeof(Member*));
    ChunkOwners* owners = nullptr;
    auto object = std::allocate_shared<RyJsonObject>(TrailingAllocator<RyJsonObject>(blockBytes, &owners, arena));
    // From here the block is the object's, and the allocation has two owners.
    owners->count.store(2, std::memory_order_relaxed);
    auto* block = new (static_cast<void*>(owners + 1)) Block{nullptr, capacity, 0, owners};
    object->blocks_ = block;
    object->index_.useStorage(reinterpret_cast<Member**>(block->slots() + capacity), capacity);
    return object;
}

std::shared_ptr<RyJsonObject> RyJsonObject::makeSharedFrom_(Member* first, Member* last, RyJsonArena* arena)
{
    auto object = makeSharedWithRoom_(static_cast<std::size_t>(last - first), arena);
    object->adoptMembers_(first, last, Sources::Forgotten);
    return object;
}

std::shared_ptr<RyJsonObject> RyJsonObject::makeSharedCopy_(const RyJsonObject& other, RyJsonArena* arena)
{
    auto object = makeSharedWithRoom_(other.size(), arena);
    object->copyMembers_(other);
    return object;
}

RyJsonObject::Member** RyJsonObject::reserveBlock_(std::size_t capacity, bool withIndex)
{
    static_assert(sizeof(Block) % alignof(Member) == 0, "the slots follow the block header");
    static_assert(sizeof(Member) == 40, "a member is a compact key and a compact value");
    static_assert(sizeof(Member) % alignof(Member*) == 0, "the index follows the slots");
    void* raw = ::operator new(sizeof(Block) + capacity * sizeof(Member) + (withIndex ? capacity * sizeof(Member*) : 0));
    Block* block = static_cast<Block*>(raw);
    block->next = blocks_;
    block->capacity = capacity;
    block->used = 0;
    block->chunk = nullptr;
    blocks_ = block;
    return withIndex ? reinterpret_cast<Member**>(block->slots() + capacity) : nullptr;
}

void RyJsonObject::Index::reserve(std::size_t n)
{
    if (n <= capacity_)
        return;
    std::size_t capacity = capacity_ < 4 ? 4 : capacity_ * 2;
    if (capacity < n)
        capacity = n;
    Member** data = new Member*[capacity];
    if (size_ != 0)
        std::memcpy(data, data_, size_ * sizeof(Member*));
    release_();
    data_ = data;
    capacity_ = capacity;
    owned_ = true;
}

void RyJsonObject::Index::insert(std::size_t position, Member* member) noexcept
{
    std::memmove(data_ + position + 1, data_ + position, (size_ - position) * sizeof(Member*));
    data_[position] = member;
    ++size_;
}

void RyJsonObject::Index::erase(std::size_t position) noexcept
{
    std::memmove(data_ + position, data_ + position + 1, (size_ - position - 1) * sizeof(Member*));
    --size_;
}

RyJsonObject::Member* RyJsonObject::allocate_()
{
    if (free_ != nullptr) {
        FreeSlot* slot = free_;
        free_ = slot->next;
        return reinterpret_cast<Member*>(slot);
    }
    if (blocks_ == nullptr || blocks_->used == blocks_->capacity)
        reserveBlock_(std::clamp(index_.size(), kFirstBlock, kLargestBlock));
    return blocks_->slots() + blocks_->used++;
}

void RyJsonObject::recycle_(Member* member) noexcept
{
    FreeSlot* slot = new (static_cast<void*>(member)) FreeSlot{free_};
    free_ = slot;
}

std::size_t RyJsonObject::positionOf_(const Index& index, std::string_view key) noexcept
{
    // std::string_view compares bytes as unsigned char: the key order.
    std::size_t low = 0;
    std::size_t high = index.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (index[middle]->key.view() < key)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

void RyJsonObject::adoptMembers_(Member* first, Member* last, Sources sources)
{
    const std::size_t count = static_cast<std::size_t>(last - first);
    if (count == 0)
        return;
    if (blocks_ == nullptr || blocks_->used != 0 || blocks_->capacity < count)
        index_.useStorage(reserveBlock_(count, true), count);
    // The members move bit for bit: a key is plain bytes and a value's
    // payload holds no pointer into itself. Sources that are still to be
    // destroyed are left all zero, which reads as an empty key with a Null
    // value, so their destructors have nothing to release.
    static_assert(RyJsonValue::Null == 0, "a zeroed value reads as Null");
    Member* slots = blocks_->slots();
    std::memcpy(static_cast<void*>(slots), static_cast<const void*>(first), count * sizeof(Member));
    if (sources == Sources::Destroyed)
        std::memset(static_cast<void*>(first), 0, count * sizeof(Member));
    blocks_->used = count;
    index_.reserve(count);
    index_.fill(slots, count);
    auto keyBefore = [](const Member* a, const Member* b) { return a->key.before(b->key); };
    if (count <= 32) {
        // Insertion sort: stable, so the last of a repeated key stays last,
        // and one pass over input that is already in order.
        for (std::size_t i = 1; i < count; ++i) {
            Member* moving = index_[i];
            std::size_t j = i;
            while (j > 0 && keyBefore(moving, index_[j - 1])) {
                index_[j] = index_[j - 1];
                --j;
            }
            index_[j] = moving;
        }
    } else {
        if (std::is_sorted(index_.begin(), index_.end(), [](const Member* a, const Member* b) {
                return !b->key.before(a->key);
            }))
            return;
        // Slots were filled in input order, so their addresses break ties:
        // the last of a repeated key sorts last.
        std::sort(index_.begin(), index_.end(), [&keyBefore](const Member* a, const Member* b) {
            if (keyBefore(a, b))
                return true;
            if (keyBefore(b, a))
                return false;
            return a < b;
        });
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < index_.size(); ++i) {
        if (i + 1 < index_.size() && index_[i]->key.sameAs(index_[i + 1]->key)) {
            index_[i]->~Member();
            recycle_(index_[i]);
            continue;
        }
        index_[kept++] = index_[i];
    }
    index_.shrink(kept);
}

const RyJsonValue* RyJsonObject::findValue_(std::string_view key) const noexcept
{
    const std::size_t position = positionOf_(index_, key);
    if (position < index_.size() && index_[position]->key.view() == key)
        return &index_[position]->value;
    return nullptr;
}

RyJsonValue& RyJsonObject::slot_(std::string_view key)
{
    const std::size_t position = positionOf_(index_, key);
    if (position < index_.size() && index_[position]->key.view() == key)
        return index_[position]->value;
    // Room in the index first, so a failure leaves nothing half inserted.
    index_.reserve(index_.size() + 1);
    Member* slot = allocate_();
    try {
        new (slot) Member{RyJsonText(key), RyJsonValue()};
    } catch (...) {
        recycle_(slot);
        throw;
    }
    index_.insert(position, slot);
    return slot->value;
}

RyJsonValue& RyJsonObject::operator[](const char* key)
{
    return slot_(key != nullptr ? std::string_view(key) : std::string_view());
}

RyJsonValue& RyJsonObject::operator[](const std::string& key)
{
    return slot_(key);
}

RyJsonValue& RyJsonObject::operator[](const RyString& key)
{
    return slot_(key.view());
}

const RyJsonValue& RyJsonObject::at(const char* key) const
{
    static const RyJsonValue kMissing;
    const RyJsonValue* found = findValue_(key != nullptr ? std::string_view(key) : std::string_view());
    return found == nullptr ? kMissing : *found;
}

const RyJsonValue& RyJsonObject::at(const std::string& key) const
{
    static const RyJsonValue kMissing;
    const RyJsonValue* found = findValue_(key);
    return found == nullptr ? kMissing : *found;
}

const RyJsonValue& RyJsonObject::at(const RyString& key) const
{
    static const RyJsonValue kMissing;
    const RyJsonValue* found = findValue_(key.view());
    return found == nullptr ? kMissing : *found;
}

bool RyJsonObject::contains(const char* key) const
{
    return findValue_(key != nullptr ? std::string_view(key) : std::string_view()) != nullptr;
}

bool RyJsonObject::contains(const std::string& key) const
{
    return findValue_(key) != nullptr;
}

bool RyJsonObject::contains(const RyString& key) const
{
    return findValue_(key.view()) != nullptr;
}

void RyJsonObject::insert(const RyString& key, const RyJsonValue& value)
{
    // value may be a member of this object: copy before the slot is written.
    RyJsonValue copy(value);
    slot_(key.view()) = std::move(copy);
}

void RyJsonObject::insert(const RyString& key, RyJsonValue&& value)
{
    slot_(key.view()) = std::move(value);
}

bool RyJsonObject::remove(const RyString& key)
{
    const std::size_t position = positionOf_(index_, key.view());
    if (position >= index_.size() || index_[position]->key.view() != key.view())
        return false;
    Member* member = index_[position];
    index_.erase(position);
    member->~Member();
    recycle_(member);
    return true;
}

RyJsonObject::iterator RyJsonObject::find(const RyString& key)
{
    const std::size_t position = positionOf_(index_, key.view());
    if (position < index_.size() && index_[position]->key.view() == key.view())
        return iterator(&index_, position);
    return end();
}

RyJsonObject::const_iterator RyJsonObject::find(const RyString& key) const
{
    const std::size_t position = positionOf_(index_, key.view());
    if (position < index_.size() && index_[position]->key.view() == key.view())
        return const_iterator(&index_, position);
    return end();
}

RyJsonObject::iterator RyJsonObject::erase(iterator position)
{
    position.resync_();
    const std::size_t at = position.position_;
    Member* member = index_[at];
    index_.erase(at);
    member->~Member();
    recycle_(member);
    return iterator(&index_, at);
}

void RyJsonObject::mergeFrom(const RyJsonObject& source)
{
    // A copy: source may be this object or lie inside it.
    const RyJsonObject incoming(source);
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        RyJsonValue& target = slot_(it.member_->key.view());
        if (target.isObject() && it->isObject()) {
            RyJsonValue merged(target);
            merged.mergeFrom(*it);
            target = std::move(merged);
        } else {
            target = *it;
        }
    }
}

void insertByPath(const RyString& key, const RyJsonValue& value, RyJsonObject& object)
{
    RyString slashed = key;
    slashed.replace(RyString("\\"), RyString("/"));
    std::vector<RyString> segments;
    for (const RyString& segment : slashed.split('/')) {
        if (!segment.isEmpty())
            segments.push_back(segment);
    }
    if (segments.empty())
        return;
    // value may lie inside object: copy it before the walk changes anything.
    RyJsonValue copy(value);
    RyJsonObject* current = &object;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        RyJsonValue& member = (*current)[segments[i]];
        if (!member.isObject() || !member.objectPointer())
            member = RyJsonValue(std::make_shared<RyJsonObject>());
        current = member.objectPointer().get();
    }
    (*current)[segments.back()] = std::move(copy);
}
