/*
 * Lets received frames be decrypted out of order while their results reach the sink in arrival
 * order. Append gives a frame a place in the ring, open or abandon settles it, and drain reports
 * the finished run at the head. Every ticket marked Open must be settled, or it holds back all
 * frames behind it. Counters are tested on arrival but committed only in drain, after
 * authentication, so a forged frame cannot use one up. A buffer that gets a place belongs to the
 * sequencer until it returns to the pool; otherwise it stays with the caller.
 */
#include "client/agent/mesh/MeshReceiveSequencer.h"

#include "core/base/RyMutexLocker.h"

// The jobs take their size from the ring's own capacity, so each ring index has a job; this needs
// ring_ declared before jobs_.
MeshReceiveSequencer::MeshReceiveSequencer(MeshSessionCrypto& crypto, MeshPacketPool& pool, std::size_t slots)
    : crypto_(crypto), pool_(pool), ring_(slots), jobs_(ring_.capacity())
{
}

MeshReceiveSequencer::~MeshReceiveSequencer()
{
    for (Job& job : jobs_) {
        if (job.buffer != nullptr)
            pool_.release(job.buffer);
    }
}

MeshReceiveSequencer::Ticket MeshReceiveSequencer::append(std::uint64_t counter, MeshPacketPool::Buffer* buffer,
                                                          std::size_t aadSize, std::size_t ciphertextSize,
                                                          Origin origin)
{
    Ticket ticket;
    // The order keeps the subtraction from wrapping: with size 100 and aadSize 16, at most 84
    // bytes of ciphertext pass. The tag minimum protects the subtraction in open.
    if (buffer == nullptr || buffer->size > buffer->capacity || aadSize > buffer->size
        || ciphertextSize > buffer->size - aadSize || ciphertextSize < ry::plat::AeadContext::kTagSize)
        return ticket;
    RyMutexLocker hold(&receiveLock_);
    if (ring_.full())
        return ticket;
    // Tested under the receive lock, so the test and the slot's place agree
    // with arrival order between the receivers.
    const bool acceptable = crypto_.counterAcceptable(counter);
    ticket.sequence = ring_.append();
    Job& job = jobs_[ring_.indexOf(ticket.sequence)];
    job.sequence = ticket.sequence;
    job.counter = counter;
    job.buffer = buffer;
    job.aadSize = aadSize;
    job.ciphertextSize = ciphertextSize;
    job.packetSize = 0;
    job.origin = origin;
    job.outcome = Outcome::Pending;
    if (acceptable) {
        ticket.appended = Appended::Open;
    } else {
        // A refused frame still takes a place, so its replay report comes out in arrival order at
        // a later drain.
        ticket.appended = Appended::Refused;
        (void)finish_(job, Outcome::Refused);
    }
    return ticket;
}

MeshReceiveSequencer::Job* MeshReceiveSequencer::pendingJob_(std::uint64_t sequence) noexcept
{
    Job& job = jobs_[ring_.indexOf(sequence)];
    // Indexes are reused, so a late call could meet another frame's job: no buffer means drained,
    // another sequence means reused, and any other outcome means already settled.
    if (job.buffer == nullptr || job.sequence != sequence || job.outcome != Outcome::Pending)
        return nullptr;
    return &job;
}

bool MeshReceiveSequencer::finish_(Job& job, Outcome outcome)
{
    // Written before the ring is told, because a draining thread may read the job as soon as its
    // slot counts as finished.
    job.outcome = outcome;
    return ring_.finish(job.sequence, outcome == Outcome::Opened ? MeshSlotRing::State::Done
                                                                 : MeshSlotRing::State::Dropped);
}

bool MeshReceiveSequencer::open(std::uint64_t sequence, MeshCryptoSlot slot)
{
    Job* pending = pendingJob_(sequence);
    if (pending == nullptr)
        return false;
    Job& job = *pending;
    // A retired session's keys still open what arrived while it was
    // current: handing these over would let the agent's thread meet them
    // after the later frames it was handed directly, past the window.
    std::uint8_t* data = job.buffer->data;
    // Decrypts in place: the packet replaces the ciphertext and the associated data before it
    // stays.
    const ry::plat::AeadOpenResult opened = crypto_.openFrame(slot, job.counter, data, job.aadSize,
                                                              data + job.aadSize, job.ciphertextSize,
                                                              data + job.aadSize);
    switch (opened) {
    case ry::plat::AeadOpenResult::Ok:
        job.packetSize = job.ciphertextSize - ry::plat::AeadContext::kTagSize;
        return finish_(job, Outcome::Opened);
    case ry::plat::AeadOpenResult::AuthFailed:
        return finish_(job, Outcome::AuthFailed);
    case ry::plat::AeadOpenResult::Error:
        break;
    }
    // Only the agent's cipher call has the library's text for this; the
    // datagram was not touched.
    return finish_(job, Outcome::HandOver);
}

bool MeshReceiveSequencer::abandon(std::uint64_t sequence)
{
    Job* job = pendingJob_(sequence);
    return job != nullptr && finish_(*job, Outcome::Abandoned);
}

std::size_t MeshReceiveSequencer::drain(Sink& sink)
{
    // One thread drains at a time, which keeps the sink's calls in order; a caller that finds the
    // ring claimed leaves the work to the holder's loop.
    if (!ring_.claim())
        return 0;
    std::size_t taken = 0;
    do {
        taken += drainRuns_(sink);
    } while (ring_.release());
    return taken;
}

std::size_t MeshReceiveSequencer::drainRuns_(Sink& sink)
{
    std::size_t taken = 0;
    for (;;) {
        const std::size_t finished = ring_.finishedRun(kRunLimit);
        if (finished == 0)
            return taken;
        const std::uint64_t head = ring_.head();
        for (std::size_t i = 0; i < finished; ++i) {
            Job& job = jobs_[ring_.indexOf(head + i)];
            switch (job.outcome) {
            case Outcome::Opened:
                // Two copies of counter 7 can both pass append and open before either is drained;
                // the first commits and is delivered, the second fails here and counts as a
                // replay.
                if (crypto_.commitCounter(job.counter))
                    sink.deliver(job);
                else
                    sink.replay(job);
                break;
            case Outcome::AuthFailed:
                // Tested again because an earlier frame may have taken the counter since arrival.
                if (crypto_.counterAcceptable(job.counter))
                    sink.decryptFailed(job);
                else
                    sink.replay(job);
                break;
            case Outcome::Refused:
                sink.replay(job);
                break;
            case Outcome::HandOver:
                sink.handOver(job);
                break;
            case Outcome::Abandoned:
            case Outcome::Pending:
                sink.dropped(job);
                break;
            }
        }
        // What deliver() collected still points into these buffers.
        sink.endRun();
        // Buffers go back only after endRun, and jobs are cleared before the pop, since a popped
        // slot may at once be filled by a new append.
        for (std::size_t i = 0; i < finished; ++i) {
            Job& job = jobs_[ring_.indexOf(head + i)];
            pool_.release(job.buffer);
            job.buffer = nullptr;
            job.outcome = Outcome::Pending;
        }
        ring_.pop(finished);
        taken += finished;
    }
}
