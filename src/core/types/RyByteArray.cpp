/*
 * Implements a byte buffer as a vector holding the bytes and a terminating NUL, beside an explicit
 * length and a null flag. Writing calls leave the array non-null with the NUL at the new length.
 * Shrinking through resize moves just the length and the NUL, so stale bytes can remain behind it;
 * growing, inserting and removing therefore first cut the vector back to length plus one. Both
 * appends go through insert, while left and mid end in copyRange, which decides when a result is
 * null.
 */
#include "core/types/RyByteArray.h"

#include "core/types/RyBase64.h"
#include "core/types/RyString.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

namespace {

// What data() shows for a null array that has never allocated.
const char kNul = '\0';

}  // namespace

RyByteArray::RyByteArray(const RyString& text)
{
    // The const reference keeps the bytes alive even if toStdString returns a temporary.
    const std::string& bytes = text.toStdString();
    assign(bytes.data(), bytes.size());
}

RyByteArray::RyByteArray(const char* data, std::uint64_t length)
{
    if (data == nullptr) {
        // Returning here leaves the buffer empty and the null flag set, as in a
        // default-constructed array.
        if (length > 0)
            throw std::invalid_argument("RyByteArray: null data with length.");
        return;
    }
    // One allocation: the general assign builds aside for aliasing, which a
    // new array cannot have.
    buffer_.reserve(length + 1);
    buffer_.assign(data, data + length);
    buffer_.push_back('\0');
    length_ = length;
    null_ = false;
}

RyByteArray::RyByteArray(const RyByteArray& other) : length_(other.length_), null_(other.null_)
{
    // Copies the live bytes and their NUL, not stale ones behind it. The check matters because a
    // null array may have no storage, and taking length_ + 1 bytes would then read past its end.
    if (!other.buffer_.empty())
        buffer_.assign(other.buffer_.begin(), other.buffer_.begin() + static_cast<std::ptrdiff_t>(other.length_ + 1));
}

RyByteArray& RyByteArray::operator=(const RyByteArray& other)
{
    if (this != &other) {
        // The allocation happens in the copy, so if it throws, this array has not been touched
        // yet.
        RyByteArray copy(other);
        *this = std::move(copy);
    }
    return *this;
}

RyByteArray::RyByteArray(RyByteArray&& other) noexcept
    : buffer_(std::move(other.buffer_)), length_(std::exchange(other.length_, 0)), null_(std::exchange(other.null_, true))
{
    other.buffer_.clear();
}

RyByteArray& RyByteArray::operator=(RyByteArray&& other) noexcept
{
    if (this != &other) {
        buffer_ = std::move(other.buffer_);
        // Move assignment need not leave the source vector empty. Clearing it makes the source
        // match its new state, null with length 0.
        other.buffer_.clear();
        length_ = std::exchange(other.length_, 0);
        null_ = std::exchange(other.null_, true);
    }
    return *this;
}

const char* RyByteArray::data() const noexcept
{
    return buffer_.empty() ? &kNul : buffer_.data();
}

// Allocates the single NUL when needed, because the shared constant behind the const overload must
// not be written to. The null flag stays as it is, so a null array still reports null afterwards.
char* RyByteArray::data()
{
    if (buffer_.empty())
        buffer_.assign(1, '\0');
    return buffer_.data();
}

void RyByteArray::ensureNotNull_()
{
    if (buffer_.empty())
        buffer_.assign(1, '\0');
    null_ = false;
}

void RyByteArray::assign(const char* data, std::uint64_t length)
{
    if (length == 0 || data == nullptr) {
        // Runs before the throw below, which is why a null array turns empty even when the call
        // fails. It also guarantees that buffer_[0] exists.
        ensureNotNull_();
        if (data == nullptr && length > 0)
            throw std::invalid_argument("RyByteArray: null pointer with data.");
        length_ = 0;
        buffer_[0] = '\0';
        return;
    }
    // Tests the whole vector, stale bytes included, since a pointer from data() may lie anywhere
    // in it.
    const bool ownBytes = !buffer_.empty() && std::less_equal<const char*>()(buffer_.data(), data) &&
                          std::less<const char*>()(data, buffer_.data() + buffer_.size());
    // Strictly greater leaves room for the NUL: a capacity of 8 takes up to 7 bytes in place. The
    // push_back after either branch then needs no reallocation.
    if (!ownBytes && buffer_.capacity() > length) {
        buffer_.assign(data, data + length);
    } else {
        // Built aside: the source may be this array's own bytes.
        std::vector<char> fresh;
        fresh.reserve(length + 1);
        fresh.insert(fresh.end(), data, data + length);
        buffer_ = std::move(fresh);
    }
    buffer_.push_back('\0');
    length_ = length;
    null_ = false;
}

// Both argument checks come before the array is made non-null, so a rejected call leaves even a
// null array unchanged.
void RyByteArray::insert(std::uint64_t position, const char* data, std::uint64_t length)
{
    if (data == nullptr && length > 0)
        throw std::invalid_argument("RyByteArray: null pointer with positive length.");
    if (position > length_)
        throw std::out_of_range("RyByteArray::insert position out of range.");
    ensureNotNull_();
    if (length == 0)
        return;

    // The bytes may lie inside buffer_, which the insertion moves or
    // reallocates; std::less gives a total order over unrelated pointers.
    const std::less<const char*> before;
    const char* const begin = buffer_.data();
    const char* const end = begin + buffer_.size();
    // Declared outside the branch because data may point into it until the insertion is done.
    std::vector<char> aside;
    if (!before(data, begin) && before(data, end)) {
        aside.assign(data, data + length);
        data = aside.data();
    }

    // Drop stale bytes past the terminator so they are not shifted along.
    buffer_.resize(length_ + 1);
    // A position equal to length_ goes in front of the NUL, which shifts along: "X" at 2 in "ab"
    // gives 'a', 'b', 'X', NUL.
    buffer_.insert(buffer_.begin() + static_cast<std::ptrdiff_t>(position), data, data + length);
    length_ += length;
    buffer_[length_] = '\0';
}

void RyByteArray::append(const char* data, std::uint64_t length)
{
    insert(length_, data, length);
}

// The byte is a by-value parameter, so appending one of the array's own bytes is unaffected by
// reallocation.
void RyByteArray::append(char byte)
{
    insert(length_, &byte, 1);
}

void RyByteArray::resize(std::uint64_t newLength, char fill)
{
    ensureNotNull_();
    // Keeps newLength + 1 within the vector's limit and from wrapping to 0.
    if (newLength >= buffer_.max_size())
        throw std::length_error("RyByteArray: length too large.");
    if (newLength > length_) {
        // Shrinking first never throws, so a failed growth keeps the bytes.
        buffer_.resize(length_ + 1);
        buffer_.resize(newLength + 1, fill);
        // The vector fills behind the old NUL, so that slot must be overwritten too. Growing "ab"
        // to 4 with 'x' passes through 'a', 'b', NUL, 'x', 'x' and ends as "abxx" once the last
        // slot becomes the NUL.
        buffer_[length_] = fill;
    }
    length_ = newLength;
    buffer_[length_] = '\0';
}

void RyByteArray::remove(std::int64_t position, std::int64_t count)
{
    ensureNotNull_();
    if (count <= 0 || length_ == 0)
        return;
    // A negative position moves to 0 without shortening the count: position -2 with count 3
    // removes the first three bytes.
    const std::uint64_t start = position < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(position), length_);
    if (start == length_)
        return;
    // Limiting by the remaining length avoids computing start + count, which could pass the end.
    // On "abcdef", position 4 with count 10 removes two bytes.
    const std::uint64_t removed = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), length_ - start);
    // With the NUL as the last element, the erase below shifts it into its new place, so it needs
    // no rewriting.
    buffer_.resize(length_ + 1);
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start);
    buffer_.erase(first, first + static_cast<std::ptrdiff_t>(removed));
    length_ -= removed;
}

char& RyByteArray::operator[](std::uint64_t index)
{
    // The index of the terminating NUL is refused as well, although that byte exists.
    if (index >= length_)
        throw std::out_of_range("RyByteArray::operator[] out of range.");
    return buffer_[index];
}

const char& RyByteArray::operator[](std::uint64_t index) const
{
    if (index >= length_)
        throw std::out_of_range("RyByteArray::operator[] out of range.");
    return buffer_[index];
}

std::int64_t RyByteArray::indexOf(const RyByteArray& needle, std::int64_t from) const noexcept
{
    return indexOf(needle.data(), needle.size(), from);
}

std::int64_t RyByteArray::indexOf(const char* needle, std::uint64_t needleLength, std::int64_t from) const noexcept
{
    const std::uint64_t start = from < 0 ? 0 : std::min(static_cast<std::uint64_t>(from), length_);
    // Comes before the null check, so an empty needle gets the clamped start even in a null array.
    if (needle == nullptr || needleLength == 0)
        return static_cast<std::int64_t>(start);
    if (null_ || start == length_ || length_ - start < needleLength)
        return -1;
    const char* base = buffer_.data();
    // memmem is an extension of the C library, not standard C++. It takes explicit lengths, so NUL
    // bytes in either range are ordinary data.
    const void* hit = ::memmem(base + start, length_ - start, needle, needleLength);
    return hit ? static_cast<std::int64_t>(static_cast<const char*>(hit) - base) : -1;
}

RyByteArray RyByteArray::left(std::int64_t count) const
{
    if (count <= 0 || null_)
        return RyByteArray();
    return copyRange(0, count);
}

RyByteArray RyByteArray::mid(std::int64_t position, std::int64_t count) const
{
    if (null_)
        return RyByteArray();
    const std::uint64_t start = position < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(position), length_);
    const std::uint64_t rest = length_ - start;
    // A negative count means the rest here but nothing in copyRange, so it is resolved before
    // delegating: position 2 of "abcde" with count -1 becomes 3 bytes, "cde".
    const std::uint64_t taken = count < 0 ? rest : std::min<std::uint64_t>(static_cast<std::uint64_t>(count), rest);
    return copyRange(static_cast<std::int64_t>(start), static_cast<std::int64_t>(taken));
}

RyByteArray RyByteArray::copyRange(std::int64_t position, std::int64_t count) const
{
    if (null_ || count <= 0)
        return RyByteArray();
    const std::uint64_t start = position < 0 ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(position), length_);
    const std::uint64_t taken = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), length_ - start);
    // Without this check the pointer constructor would return an empty but non-null array.
    if (taken == 0)
        return RyByteArray();
    return RyByteArray(buffer_.data() + start, taken);
}

RyByteArray RyByteArray::toBase64() const
{
    if (null_)
        return RyByteArray();
    const std::string text = base64EncodeBytes(data(), length_);
    // For an empty, non-null array the text is empty but its data pointer is not null, so the
    // result stays non-null.
    return RyByteArray(text.data(), text.size());
}

bool operator<(const RyByteArray& a, const RyByteArray& b) noexcept
{
    const std::uint64_t common = std::min(a.length_, b.length_);
    if (common > 0) {
        // memcmp compares bytes as unsigned, so 0x80 sorts after 0x7F even where char is signed.
        const int order = std::memcmp(a.data(), b.data(), static_cast<std::size_t>(common));
        if (order != 0)
            return order < 0;
    }
    return a.length_ < b.length_;
}

bool operator==(const RyByteArray& a, const RyByteArray& b) noexcept
{
    // The null flag takes no part, so null equals empty, consistent with the ordering above.
    return a.length_ == b.length_ &&
           (a.length_ == 0 || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.length_)) == 0);
}
