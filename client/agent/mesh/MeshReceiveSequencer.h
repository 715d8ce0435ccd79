// MeshReceiveSequencer: one session's received frames, applied to its
// 64-counter window in the order they arrived however the crypto workers
// finish opening them, so the window accepts and refuses exactly the frames
// the one-thread path would, and posts its lines in the same order.
//
// A receiver appends each frame of the session (its datagram in a pooled
// buffer) in arrival order, under the session's receive lock, after the
// read-only window test: a frame the window refuses already gets a slot
// finished as Refused, so its line keeps its place among the others. Any
// worker opens an appended frame in place; whoever then finds the drainer's
// role free takes the finished slots from the head, in order, and for each:
// - Opened: commits the counter under the window lock; a counter an
//   earlier frame took meanwhile (the same frame twice in one batch) is
//   refused there, as a replay, exactly as the one-thread path's read-only
//   test would have refused it on arrival;
// - AuthFailed: tests the window again first, since the one-thread path
//   tests before it opens: a replay line when the window refuses the
//   counter now, else the decrypt line;
// - Refused: the replay line; HandOver: the datagram, untouched, goes to
//   the agent's thread (the cipher could not run); Abandoned: the shared
//   queue dropped the job, counted.
// A frame appended while its session was current is opened even once the
// session is retired (its keys live as long as the sequencer): the agent's
// thread already gets every later frame of that session directly, and would
// meet a handed-over earlier one after them, more than the window behind.
// The drainer ends each run with Sink::endRun (coalesce and write), then
// gives every popped slot's buffer back to the pool; the session never
// waits on a slot that cannot finish (see MeshSlotRing).
//
// Frames of the session that arrive on the WebSocket are applied on the
// agent's thread under the same window lock, outside this order; the peer
// never ordered them against its UDP frames either.
//
// A full ring refuses append(): the receiver helps with crypto jobs until a
// slot frees, so nothing is dropped for it.
//
// Threads: append from any receiver (the receive lock orders them); open,
// abandon and drain from any thread, each job's open or abandon once. The
// Sink runs on the draining thread, outside every lock but the window's
// commit, one drainer at a time.
#pragma once

#include "client/agent/mesh/MeshPacketPool.h"
#include "client/agent/mesh/MeshSessionCrypto.h"
#include "client/agent/mesh/MeshSlotRing.h"
#include "core/base/RyMutex.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class MeshReceiveSequencer {
public:
    // Slots applied between two Sink::endRun calls, at most.
    static constexpr std::size_t kRunLimit = 64;

    enum class Outcome : std::uint8_t { Pending, Opened, AuthFailed, Refused, HandOver, Abandoned };

    // Where a frame came from (what a hand-over passes on).
    struct Origin {
        std::uint8_t source = 0;  // the receiver's socket, as its caller numbers them
        std::uint32_t address = 0;
        std::uint16_t port = 0;
    };

    // One slot's job. The datagram is buffer->data[0, buffer->size): the
    // frame's associated data [0, aadSize), its ciphertext with tag
    // [aadSize, +ciphertextSize). Opened: the packet is
    // buffer->data[aadSize, +packetSize) (the plaintext overwrites the
    // ciphertext).
    struct Job {
        std::uint64_t sequence = 0;
        std::uint64_t counter = 0;
        MeshPacketPool::Buffer* buffer = nullptr;
        std::size_t aadSize = 0;
        std::size_t ciphertextSize = 0;
        std::size_t packetSize = 0;
        Origin origin;
        Outcome outcome = Outcome::Pending;
    };

    class Sink {
    public:
        virtual ~Sink() = default;
        // Committed: the route authority and the adapter's turn.
        virtual void deliver(Job& job) = 0;
        // "due to replay/sequence window validation".
        virtual void replay(Job& job) = 0;
        // "Mesh V2 decrypt failed from peer ".
        virtual void decryptFailed(Job& job) = 0;
        // The datagram goes to the agent's thread.
        virtual void handOver(Job& job) = 0;
        // The shared queue dropped the job.
        virtual void dropped(Job& job) = 0;
        // The end of one run of at most kRunLimit slots: what deliver()
        // collected is written now; the run's buffers go back to the pool
        // after it returns.
        virtual void endRun() {}
    };

    enum class Appended : std::uint8_t { Open, Refused, Full };
    struct Ticket {
        Appended appended = Appended::Full;
        std::uint64_t sequence = 0;
    };

    // The session's window is `crypto`'s; the sequencer lives inside it
    // (or beside it, never longer).
    MeshReceiveSequencer(MeshSessionCrypto& crypto, MeshPacketPool& pool,
                         std::size_t slots = MeshSlotRing::kDefaultSlots);
    ~MeshReceiveSequencer();
    MeshReceiveSequencer(const MeshReceiveSequencer&) = delete;
    MeshReceiveSequencer& operator=(const MeshReceiveSequencer&) = delete;

    // The frame with `counter` in `buffer` (its datagram, buffer->size
    // bytes; a ciphertext of at least the tag), now owned by the slot. Open:
    // an open job for the worker's queue. Refused: the window refused the
    // counter (the slot is already finished; drain). Full: nothing taken,
    // the buffer still the caller's; also for a null buffer or sizes past
    // the datagram.
    Ticket append(std::uint64_t counter, MeshPacketPool::Buffer* buffer, std::size_t aadSize,
                  std::size_t ciphertextSize, Origin origin);

    // Opens `sequence`'s frame in place with `slot`'s contexts and finishes
    // the slot: Opened, AuthFailed, or HandOver when the cipher cannot run
    // (a retired session's frame is opened as well). False when `sequence` is not an appended,
    // unfinished Open slot.
    bool open(std::uint64_t sequence, MeshCryptoSlot slot);
    // The shared queue dropped `sequence`'s job: the slot ends Abandoned.
    bool abandon(std::uint64_t sequence);

    // Becomes the drainer when nobody is and applies what is finished from
    // the head; answers the slots it took (0 also when another thread
    // drains).
    std::size_t drain(Sink& sink);

    // The session whose window the sequencer applies.
    MeshSessionCrypto& crypto() const noexcept { return crypto_; }
    std::size_t inFlight() const noexcept { return ring_.inFlight(); }
    std::size_t capacity() const noexcept { return ring_.capacity(); }

private:
    Job* pendingJob_(std::uint64_t sequence) noexcept;
    bool finish_(Job& job, Outcome outcome);
    std::size_t drainRuns_(Sink& sink);

    // Fixed at construction.
    MeshSessionCrypto& crypto_;
    MeshPacketPool& pool_;

    // append() under receiveLock_; each job then by its opening thread, and
    // by the drainer once the ring shows it finished.
    mutable RyMutex receiveLock_{0};
    MeshSlotRing ring_;
    std::vector<Job> jobs_;
};
