/*
 * Gives each outgoing packet a counter and a ring slot together, seals it inside its own buffer,
 * and passes finished slots to the sink from the head. The ring tracks order and completion, while
 * jobs_ holds the matching data at the index the ring gives for a sequence. A job passes from
 * reserve() to one seal() or abandon(), then through finish_() to whichever thread drains, which
 * clears the slot for reuse.
 */
#include "client/agent/mesh/MeshSendSequencer.h"

#include "core/base/RyMutexLocker.h"

#include <array>
#include <cstring>

// The job table takes its size from the ring, not from the argument, so it has one entry per ring
// slot; ring_ must stay declared before jobs_ for that.
MeshSendSequencer::MeshSendSequencer(MeshPacketPool& pool, std::size_t slots)
    : pool_(pool), ring_(slots), jobs_(ring_.capacity())
{
}

MeshSendSequencer::~MeshSendSequencer()
{
    // Buffers of slots nobody drained go home with the sequencer.
    for (Job& job : jobs_) {
        // Draining nulls the pointer of every slot it pops, so no buffer is released twice. The
        // pool must outlive the sequencer.
        if (job.buffer != nullptr)
            pool_.release(job.buffer);
    }
}

std::optional<MeshSendSequencer::Ticket> MeshSendSequencer::reserve(const std::shared_ptr<MeshSessionCrypto>& crypto,
                                                                    MeshPacketPool::Buffer* buffer,
                                                                    std::size_t packetOffset, std::size_t packetSize,
                                                                    Destination destination)
{
    // The offset is checked first so that the subtraction cannot wrap: capacity 2048 and offset 40
    // leave room for 2008 bytes.
    if (!crypto || buffer == nullptr || packetOffset > buffer->capacity
        || packetSize > buffer->capacity - packetOffset)
        return std::nullopt;
    RyMutexLocker hold(&sendLock_);
    // Tested before the counter is taken, or a refusal would leave a gap in the counters. Appends
    // happen only under this lock, so the room seen here stays.
    if (ring_.full())
        return std::nullopt;
    // Counter and slot together, so slot order is counter order.
    Ticket ticket;
    ticket.counter = crypto->takeSendCounter();
    ticket.sequence = ring_.append();
    Job& job = jobs_[ring_.indexOf(ticket.sequence)];
    // Shared ownership keeps the session alive until the slot is drained.
    job.crypto = crypto;
    job.sequence = ticket.sequence;
    job.counter = ticket.counter;
    job.buffer = buffer;
    job.packetOffset = packetOffset;
    job.packetSize = packetSize;
    job.frameSize = 0;
    job.destination = destination;
    job.outcome = Outcome::Pending;
    return ticket;
}

MeshSendSequencer::Job* MeshSendSequencer::pendingJob_(std::uint64_t sequence) noexcept
{
    Job& job = jobs_[ring_.indexOf(sequence)];
    // Slots are reused, so the sequence must match too; otherwise a stale ticket could finish a
    // later packet's job.
    if (job.buffer == nullptr || job.sequence != sequence || job.outcome != Outcome::Pending)
        return nullptr;
    return &job;
}

bool MeshSendSequencer::finish_(Job& job, Outcome outcome, std::size_t frameSize)
{
    // Written before the ring is told, because the drainer may read, clear and reuse the job as
    // soon as it shows as finished. Nothing may touch the job after that call.
    job.outcome = outcome;
    job.frameSize = frameSize;
    return ring_.finish(job.sequence, outcome == Outcome::Sealed ? MeshSlotRing::State::Done
                                                             : MeshSlotRing::State::Dropped);
}

bool MeshSendSequencer::seal(std::uint64_t sequence, MeshCryptoSlot slot)
{
    Job* pending = pendingJob_(sequence);
    if (pending == nullptr)
        return false;
    Job& job = *pending;
    MeshSessionCrypto& crypto = *job.crypto;
    // Checked before each seal: a session retired meanwhile seals nothing
    // more on its keys, and its packet is still whole for the agent.
    if (crypto.retired())
        return finish_(job, Outcome::HandOver, 0);
    const std::size_t headerSize = crypto.headerSize();
    MeshPacketPool::Buffer& buffer = *job.buffer;
    if (crypto.frameSize(job.packetSize) > buffer.capacity)
        return finish_(job, Outcome::SealFailed, 0);
    // The frame's ciphertext takes the packet's place: the header goes in
    // front of it, so the packet must start right after the header.
    if (job.packetOffset != headerSize) {
        // The two ranges may overlap, hence memmove: with a 16-byte header, a 100-byte packet at
        // offset 0 moves to bytes 16 to 115.
        std::memmove(buffer.data + headerSize, buffer.data + job.packetOffset, job.packetSize);
        job.packetOffset = headerSize;
    }
    const std::size_t frameSize = crypto.sealFrame(slot, job.counter, buffer.data + headerSize, job.packetSize,
                                                   buffer.data, buffer.capacity);
    // A failed seal still finishes its slot, since an unfinished one would hold back everything
    // behind it.
    if (frameSize == 0)
        return finish_(job, Outcome::SealFailed, 0);
    buffer.size = frameSize;
    return finish_(job, Outcome::Sealed, frameSize);
}

bool MeshSendSequencer::abandon(std::uint64_t sequence)
{
    Job* job = pendingJob_(sequence);
    return job != nullptr && finish_(*job, Outcome::Abandoned, 0);
}

std::size_t MeshSendSequencer::drain(Sink& sink)
{
    if (!ring_.claim())
        return 0;
    std::size_t taken = 0;
    // The role is given up only when release() answers false; until then this thread goes round
    // again for newly finished slots.
    do {
        taken += drainRuns_(sink);
    } while (ring_.release());
    return taken;
}

std::size_t MeshSendSequencer::drainRuns_(Sink& sink)
{
    std::size_t taken = 0;
    std::array<Job*, kRunLimit> run{};
    for (;;) {
        const std::size_t finished = ring_.finishedRun(kRunLimit);
        if (finished == 0)
            return taken;
        const std::uint64_t head = ring_.head();
        std::size_t runSize = 0;
        for (std::size_t i = 0; i < finished; ++i) {
            Job& job = jobs_[ring_.indexOf(head + i)];
            if (job.outcome == Outcome::Sealed) {
                // Sealed, Sealed, Abandoned, Sealed becomes a send of two, one dropped() call,
                // then a send of one.
                run[runSize++] = &job;
                continue;
            }
            // What is not sent keeps its place: the frames before it leave
            // first.
            if (runSize > 0) {
                sink.send(run.data(), runSize);
                runSize = 0;
            }
            if (job.outcome == Outcome::HandOver)
                sink.handOver(job);
            else
                sink.dropped(job);
        }
        if (runSize > 0)
            sink.send(run.data(), runSize);
        // Buffers go back only after all sink calls, as the run points into these jobs; a sink
        // must not keep the pointers.
        for (std::size_t i = 0; i < finished; ++i) {
            Job& job = jobs_[ring_.indexOf(head + i)];
            pool_.release(job.buffer);
            job.buffer = nullptr;
            job.crypto.reset();
            job.outcome = Outcome::Pending;
        }
        // Popped last: from here reserve() may refill the slots, and clearing them later would
        // erase new jobs.
        ring_.pop(finished);
        taken += finished;
    }
}
