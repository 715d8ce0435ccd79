// A group of puts and removes that the store applies all together or not at
// all, in the order they were added: one write-ahead log record, consecutive
// sequence numbers. A value type: copies are independent; one owner at a
// time mutates it, const use from several threads is safe.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <vector>

class RyEmbeddedDbBatch {
public:
    // Index name (ordered by bytes) -> the opaque keys a record adds to it.
    using IndexKeys = std::map<RyString, std::vector<RyByteArray>>;

    struct Operation {
        // The numbers are the WAL's operation types.
        enum class Type : std::uint8_t { Put = 0, Remove = 1 };
        Type type = Type::Put;
        RyByteArray key;
        // Empty for a remove.
        RyByteArray value;
        IndexKeys indexKeys;

        friend bool operator==(const Operation&, const Operation&) = default;
    };

    void put(const RyByteArray& key, const RyByteArray& value, const IndexKeys& indexKeys = {});
    void remove(const RyByteArray& key);
    void clear() noexcept { operations_.clear(); }

    bool isEmpty() const noexcept { return operations_.empty(); }
    std::size_t size() const noexcept { return operations_.size(); }
    const std::vector<Operation>& operations() const noexcept { return operations_; }

private:
    std::vector<Operation> operations_;
};
