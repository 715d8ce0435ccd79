// The framework's byte buffer: socket reads and writes, frames, file contents,
// cryptographic inputs and outputs and inter-process payloads travel in it.
//
// An array keeps an explicit length beside its storage and always has a NUL
// right after its last byte, so data() can be handed to C functions expecting
// a terminated text. A null array (never given data) differs from an empty
// one: every writing call (append, insert, assign, resize, remove,
// ensureNotNull_) first turns a null array into an empty non-null one, even
// when it then adds nothing; left, mid and copyRange answer a null array when
// they return no bytes.
//
// A plain value: copies are independent, const use from several threads is
// safe, mutation needs one owner. The array owns its bytes; data() stays valid
// until the next writing call or the array's end.
//
// Failures: the exception texts quoted below; a throwing call leaves the array
// as it was (a null array may already have become empty and non-null).
// Allocation failures propagate as std::bad_alloc or std::length_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

class RyString;

class RyByteArray {
public:
    // A null array: size 0, data() reads one NUL.
    RyByteArray() noexcept = default;

    // A non-null array holding the text's bytes; the empty text gives an
    // empty, non-null array.
    explicit RyByteArray(const RyString& text);

    // A null pointer with length 0 gives a null array; a null pointer with a
    // positive length throws std::invalid_argument
    // "RyByteArray: null data with length."; otherwise a non-null copy of the
    // bytes (also for length 0).
    RyByteArray(const char* data, std::uint64_t length);

    RyByteArray(const RyByteArray& other);
    RyByteArray& operator=(const RyByteArray& other);
    // The source is left a null array.
    RyByteArray(RyByteArray&& other) noexcept;
    RyByteArray& operator=(RyByteArray&& other) noexcept;
    ~RyByteArray() = default;

    std::uint64_t size() const noexcept { return length_; }
    bool isEmpty() const noexcept { return length_ == 0; }
    bool isNull() const noexcept { return null_; }

    // The first byte; a NUL always follows the last one. Never null.
    const char* data() const noexcept;
    // Writable form for up to size() bytes; writing the NUL at size() is
    // allowed but pointless. Call ensureNotNull_ first when the bytes written
    // should count as data given to a null array.
    char* data();

    // Makes the array non-null, then holds exactly a copy of the bytes (the
    // source may be this array's own bytes). A null pointer with a positive
    // length throws std::invalid_argument "RyByteArray: null pointer with
    // data." and keeps the previous bytes (a null array became empty).
    void assign(const char* data, std::uint64_t length);

    // Inserts `length` bytes before `position`. A null pointer with a positive
    // length throws std::invalid_argument
    // "RyByteArray: null pointer with positive length."; a position past
    // size() throws std::out_of_range
    // "RyByteArray::insert position out of range."; both leave the array
    // unchanged. Otherwise the array becomes non-null (also for length 0). A
    // source inside this array's own bytes is copied aside first, so a part
    // of an array can be inserted into (or appended to) itself.
    void insert(std::uint64_t position, const char* data, std::uint64_t length);

    // Insertion at size(); same failures as insert.
    void append(const char* data, std::uint64_t length);
    void append(char byte);

    // Non-null afterwards; growing appends copies of `fill`, shrinking keeps
    // the first bytes.
    void resize(std::uint64_t newLength, char fill = '\0');

    // Non-null afterwards. Nothing is removed when count <= 0, the array is
    // empty, or the position clamped into 0..size() equals size(); otherwise
    // min(count, size() - position) bytes at the clamped position go.
    void remove(std::int64_t position, std::int64_t count);

    // Turns a null array into an empty non-null one; call before handing the
    // buffer out for writing.
    void ensureNotNull_();

    // The byte at `index`; an index at or past size() throws
    // std::out_of_range "RyByteArray::operator[] out of range." (so every
    // index of a null array throws).
    char& operator[](std::uint64_t index);
    const char& operator[](std::uint64_t index) const;

    // A null array when count <= 0 or this array is null; otherwise the first
    // min(count, size()) bytes (null again when that is none).
    RyByteArray left(std::int64_t count) const;

    // A null array when this array is null; the position is clamped into
    // 0..size(); a negative count or one beyond the rest means the rest.
    RyByteArray mid(std::int64_t position, std::int64_t count = -1) const;

    // `count` bytes from `position`, both clamped to the array (position into
    // 0..size(), count to what remains, a negative count to 0). A null array
    // when this array is null or no byte is left to copy.
    RyByteArray copyRange(std::int64_t position, std::int64_t count) const;

    // Index of the first occurrence of the needle at or after `from` (clamped
    // into 0..size()), or -1. An empty or null needle answers the clamped
    // `from`; a null array answers -1 for any other needle. Linear in size().
    std::int64_t indexOf(const RyByteArray& needle, std::int64_t from = 0) const noexcept;
    std::int64_t indexOf(const char* needle, std::uint64_t needleLength, std::int64_t from = 0) const noexcept;

    // The standard base64 text of the bytes ('=' padded, no line breaks) as a
    // non-null array; a null array gives a null array.
    RyByteArray toBase64() const;

    // The byte order of the store's keys: bytes compared as unsigned values
    // over the shorter length, then a proper prefix first. A null array sorts
    // and compares like an empty one.
    friend bool operator<(const RyByteArray& a, const RyByteArray& b) noexcept;
    // Same bytes (null equals empty).
    friend bool operator==(const RyByteArray& a, const RyByteArray& b) noexcept;
    friend bool operator!=(const RyByteArray& a, const RyByteArray& b) noexcept { return !(a == b); }

private:
    // Empty only while the array is null (default or moved from); otherwise
    // at least length_ + 1 bytes with buffer_[length_] == 0. Bytes past that
    // NUL may remain after shrinking and are never read.
    std::vector<char> buffer_;
    std::uint64_t length_ = 0;
    bool null_ = true;
};

// Over the bytes, so arrays equal by == hash alike.
template <>
struct std::hash<RyByteArray> {
    std::size_t operator()(const RyByteArray& bytes) const noexcept
    {
        return std::hash<std::string_view>()(std::string_view(bytes.data(), static_cast<std::size_t>(bytes.size())));
    }
};
