// Reading the reply queue of a remote method the way a calling process
// would: a record's bytes as hex, the 14 bytes a bool reply must be, and a
// wait for the record of a given sequence.
#pragma once

#include "core/remote/RingQueue.h"
#include "core/remote/RpcNames.h"
#include "core/runtime/RyEventLoop.h"
#include "core/types/RyString.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace ry::test {

using ReplyQueue = ry::ipc::RingQueue<100, std::uint64_t, bool, RyString, bool>;

inline std::string hex(const std::uint8_t* data, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The reply record of a bool method: request id, the "ok" flag, an empty
// text, the value.
inline std::string expectedReply(std::uint64_t id, bool value)
{
    std::uint8_t bytes[14] = {};
    std::memcpy(bytes, &id, 8);
    bytes[8] = 1;
    bytes[13] = value ? 1 : 0;
    return hex(bytes, 14);
}

// True once the queue holds the record of `sequence`.
inline bool hasReply(ReplyQueue& replies, std::uint64_t sequence)
{
    return ry::ipc::detail::sharedU64(replies.mapping()->layout()->writeSequence).load() >= sequence;
}

// The record of `sequence` as hex (read it once hasReply holds).
inline std::string replyAt(ReplyQueue& replies, std::uint64_t sequence)
{
    const auto& slot = replies.mapping()->layout()->slots[sequence % 100];
    return hex(slot.payload, slot.length);
}

// Waits for the record of `sequence`, calling `pause` between looks; "" and
// a test failure after 20 s.
inline std::string waitReply(ReplyQueue& replies, std::uint64_t sequence, const std::function<void()>& pause)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!hasReply(replies, sequence)) {
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << "no reply " << sequence;
            return std::string();
        }
        pause();
    }
    return replyAt(replies, sequence);
}

// waitReply turning the calling thread's event loop between looks, for
// replies that travel through it.
inline std::string waitReplyOnLoop(ReplyQueue& replies, std::uint64_t sequence)
{
    return waitReply(replies, sequence, [] {
        RyEventLoop loop;
        loop.exec(1);
    });
}

// The channel the reply of `method` travels on to the process `pid`.
inline RyString replyChannel(const char* method, std::uint32_t pid)
{
    return ry::ipc::detail::rpcReturnChannelName(RyString(method), static_cast<std::int32_t>(pid));
}

}  // namespace ry::test
