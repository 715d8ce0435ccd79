// MeshDataPlane: the steady-state packet work of established sessions off
// the agent's event loop. It publishes MeshDataPlaneSnapshots built on the
// agent's thread, runs MeshFastPath's decisions with each session's kept
// cipher state (MeshSessionCrypto), and hands everything that is not steady
// state back to the agent's thread, which runs the one-thread data path as
// before: packets through the adapter's queue, datagrams through the socket
// queues (both given by MeshDataPlaneIo), drop lines and hard send errors
// through the plane's event queue.
//
// The per-packet bodies (outboundPacket, inboundDatagram) are what the
// packet threads run for each packet of a batch; a stepping harness calls
// them directly and drains the agent's thread after each batch. Each body
// runs for one worker (Tun, Relay or Lan), from one thread at a time per
// worker; a worker takes the newest snapshot at beginBatch, never per
// packet.
//
// Nonces: every seal, the agent's included, takes its counter from the
// session's MeshSessionCrypto once the session has one (keptCrypto), so no
// key and nonce pair is used twice whichever thread seals; while the
// workers order a session's frames, the agent's own seal on it takes a slot
// among theirs (sealInOrder), so it cannot leave ahead of older frames
// still in flight. Window: the
// agent's thread tests and commits frames of a current session with kept
// state through the same object.
//
// Events: a bounded queue (kMeshDataPlaneEventLimit) under a framework
// lock; the first event after a drain posts one wake of the agent's thread
// (MeshContext::postToAgentThread), which runs drainEvents. On overflow a
// drop line is only counted (droppedEvents); the packet of a hard send
// error that finds the queue full goes back to the adapter's queue instead,
// so it is not lost, and the agent's own send then meets the socket as it
// is.
//
// Crypto workers (MeshCryptoWorkers, W of them): with W > 1 every
// established session's frames are sealed and opened as jobs of the shared
// queue, ordered by the peer's MeshSendSequencer and the session's
// MeshReceiveSequencer (held by its MeshSessionCrypto), their bytes in
// MeshPacketPool buffers; whoever finishes a job drains its sequencer
// through the devices it holds (the batch's, or a worker's own, see
// MeshDataPlaneThreads::runJob). A frame sealed in place has consumed its
// packet: a hard send error opens the frame again with the send key
// (MeshSessionCrypto::reopenSentFrame) to hand the packet over, which costs
// nothing on the path that succeeds. With W = 1 nothing of this exists and
// each packet is sealed or opened by the thread that read it.
//
// Threads: setMode, requestPublish, publishIfQueued, publish, keptCrypto, drainEvents,
// sealInOrder, clearCounters and the destructor on the agent's thread; the bodies and beginBatch from each
// worker's thread; the counters from any thread.
#pragma once

#include "client/agent/mesh/MeshCryptoWorkers.h"
#include "client/agent/mesh/MeshDataPlaneSnapshot.h"
#include "client/agent/mesh/MeshFastPath.h"
#include "client/agent/mesh/MeshSessionCrypto.h"
#include "core/base/RyMutex.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

class MeshContext;
class MeshDataPlaneThreads;
class MeshPacketPool;
class MeshReceiveSequencer;
class MeshSendSequencer;
class MeshPlane;
class MeshSession;

inline constexpr std::size_t kMeshDataPlaneEventLimit = 4096;

// Which path carries steady-state packets: OneThread is the path on the
// agent's loop; Threads adds the data plane.
enum class MeshDataPlaneMode : std::uint8_t { OneThread, Threads };

// "loop" or "threads", and "spec" read as "loop" (environments and scripts
// set up for earlier agents name the one-thread path so); anything else (or
// null) answers `fallback` and sets `recognised` false when given.
MeshDataPlaneMode parseMeshDataPlaneMode(const char* text, MeshDataPlaneMode fallback, bool* recognised = nullptr);
// "loop" or "threads".
const char* meshDataPlaneModeName(MeshDataPlaneMode mode);
// The mode "RY_MESH_DATA_PATH" names; `fallback` when it is unset or names
// neither.
MeshDataPlaneMode meshDataPlaneModeFromEnvironment(MeshDataPlaneMode fallback);
// Whether the packet threads use the kernel's offloads (the adapter's
// offload mode, segmented socket sends): false only when
// "RY_MESH_OFFLOADS" is "off", the comparison the bench and the tests run.
bool meshOffloadsFromEnvironment();
// The one line (framework logger, category "halvo.mesh.dataplane", never
// the agent's log) that says which path a plane runs and how its adapter
// was opened.
void logMeshDataPlaneChoice(MeshDataPlaneMode mode, bool adapterOffload);

// What a worker's body does to devices: the leases in the running plane,
// fakes in a stepping harness. Called from the worker's thread.
class MeshDataPlaneIo {
public:
    virtual ~MeshDataPlaneIo() = default;
    // One datagram to the relay, or to a local-network endpoint; 0 when it
    // left, else the framework's error number with the socket's text in
    // `errorText`.
    virtual int sendToRelay(const std::uint8_t* frame, std::size_t size, RyString& errorText) = 0;
    virtual int sendToEndpoint(const std::uint8_t* frame, std::size_t size, std::uint32_t address,
                               std::uint16_t port, RyString& errorText) = 0;
    // One sealed frame: where it goes and the packet it carries (what the
    // agent's thread gets when the send fails hard).
    struct SendTicket {
        const MeshDataPlaneSnapshot::Session* session = nullptr;  // null for a sequenced frame
        bool relay = true;
        // Null when the frame took the packet's place (a sequenced frame):
        // a hard error then opens `frame` again for it.
        const std::uint8_t* packet = nullptr;
        std::size_t packetSize = 0;
        MeshSessionCrypto* crypto = nullptr;
        std::uint32_t address = 0;  // the local-network endpoint (relay false)
        std::uint16_t port = 0;
        const std::uint8_t* frame = nullptr;
        std::size_t frameSize = 0;
    };
    // What sendFrame did with a frame.
    enum class FrameSend {
        Finished,  // sent or refused now: `error` and `errorText` tell which
        Queued,    // kept for a gathered send; `error` is not set
    };
    // Sends the frame now (sendToRelay or sendToEndpoint, the default),
    // setting `error` as they answer, and gives Finished; or keeps it for a
    // gathered send and gives Queued: each kept frame's outcome then goes to
    // MeshDataPlane::sendFinished from the same thread within the batch.
    virtual FrameSend sendFrame(const SendTicket& ticket, const std::uint8_t* frame, std::size_t size, int& error,
                                RyString& errorText)
    {
        error = ticket.relay ? sendToRelay(frame, size, errorText)
                             : sendToEndpoint(frame, size, ticket.address, ticket.port, errorText);
        return FrameSend::Finished;
    }
    // Room for a frame of `size` bytes where sendFrame would keep it, so the
    // seal writes it in place and sendFrame, given that very room, keeps it
    // without a copy; null (the default) when frames are not kept. The room
    // lasts until the next call of frameRoom or sendFrame.
    virtual std::uint8_t* frameRoom(std::size_t size)
    {
        (void)size;
        return nullptr;
    }
    // What sendFrame kept leaves now, and what writeToAdapter gathered is
    // written: a sequencer's drainer calls it before it lets the role go, so
    // the next drainer's frames cannot overtake.
    virtual void flushPending() {}
    // Whether a frame can leave now towards the relay, or a local-network
    // endpoint; when not, the packet goes to the agent's thread unsealed.
    virtual bool canSend(bool relay) const
    {
        (void)relay;
        return true;
    }
    // One packet to the adapter; false when it refused it (dropped silently).
    virtual bool writeToAdapter(const std::uint8_t* packet, std::size_t size) = 0;
    // Hand-overs: the adapter's queue (RyTun::injectPacket) and the socket's
    // queue (RyUdpSocket::injectDatagram).
    virtual void handOverPacket(const std::uint8_t* packet, std::size_t size) = 0;
    virtual void handOverDatagram(MeshFastPath::InboundSource from, const std::uint8_t* datagram, std::size_t size,
                                  std::uint32_t address, std::uint16_t port) = 0;
    // Whether every frame of session `sessionId` this worker handed over
    // from `from`'s socket has been handled on the agent's thread; when not,
    // the worker keeps the next one until the agent's drain wakes it, since
    // opened here its counter would enter the window before theirs.
    virtual bool handOversHandled(MeshFastPath::InboundSource from, std::string_view sessionId)
    {
        (void)from;
        (void)sessionId;
        return true;
    }
};

class MeshDataPlane {
public:
    // Tun reads the adapter (its first queue); with W > 1 crypto worker q
    // reads queue q as queueReader(q).
    enum class Worker : std::uint8_t { Tun, Relay, Lan };
    static constexpr std::size_t kWorkerStates = 3 + kMeshCryptoWorkerSlots;
    static Worker queueReader(std::size_t queue) noexcept
    {
        return queue == 0 ? Worker::Tun : static_cast<Worker>(2 + queue % kMeshCryptoWorkerSlots);
    }

    MeshDataPlane(MeshContext& context, MeshPlane& plane);
    ~MeshDataPlane();
    MeshDataPlane(const MeshDataPlane&) = delete;
    MeshDataPlane& operator=(const MeshDataPlane&) = delete;

    // ---- Agent's thread
    // OneThread (the default) publishes nothing, so the one-thread path runs
    // exactly as without the plane; Threads republishes after changes.
    void setMode(MeshDataPlaneMode mode) noexcept { mode_ = mode; }
    MeshDataPlaneMode mode() const noexcept { return mode_; }
    // Offloads for the packet threads (the default): the adapter opens in
    // the offload mode, and runs of frames to one address leave as one
    // segmented send. Off: plain reads and one datagram per frame. Before
    // the adapter opens and useThreads.
    void setOffloads(bool on) noexcept { offloads_ = on; }
    bool offloads() const noexcept { return offloads_; }
    // Something a snapshot holds may have changed: in Threads mode one
    // publish is posted to the agent's thread, however many requests the
    // loop turn makes; in OneThread nothing happens.
    void requestPublish();
    // Runs a requested publish now instead of at the next turn. For the
    // operations the threads wait on: while a promoted session is missing
    // from the snapshot, every frame on it is handed to this thread, whose
    // socket drain may then keep the posted publish waiting.
    void publishIfQueued();
    // Builds a snapshot of the plane as it is now and publishes it; retired
    // cipher state is marked before the new snapshot is visible.
    void publish();
    // The kept cipher state of `session`'s current keys; null when the plane
    // holds none (no snapshot entered the session, or another id).
    MeshSessionCrypto* keptCrypto(const MeshSession& session) const;
    // Runs the queued events: drop lines through the plane's limiter, hard
    // send errors through the data path's reset.
    void drainEvents();
    // The agent's own seal on `session` while the workers order its peer's
    // frames: the packet takes the peer's next slot, its counter with it,
    // and leaves in counter order through the threads' devices, towards
    // the relay or the session's local-network endpoint; counted as the
    // threads' frames are. NotSequenced: its frames are not ordered, or the
    // threads cannot send that way now (the caller seals and sends
    // itself). NoRoom: no buffer or slot came free while this thread
    // helped; nothing was sealed or sent.
    enum class InOrder : std::uint8_t { NotSequenced, Queued, NoRoom };
    InOrder sealInOrder(const MeshSession& session, bool relay, const RyByteArray& packet);
    // Frames sealed and sent, and frames opened and accepted, by the
    // workers; summed into the agent's counters when "stats" is built.
    std::uint64_t txFrames() const noexcept;
    std::uint64_t rxFrames() const noexcept;
    std::uint64_t transientDrops() const noexcept { return transientDrops_.load(std::memory_order_relaxed); }
    std::uint64_t droppedEvents() const noexcept { return droppedEvents_.load(std::memory_order_relaxed); }
    // Outbound packets the crypto workers' queue let go as the oldest past
    // its bound (the adapter's queue bound, "perf/max_packet_queue"), since
    // the last clearCounters: "stats" counts them with the adapter's drops.
    std::uint64_t queueDrops() const noexcept;
    void clearCounters() noexcept;

    // ---- A worker's thread
    // Takes the newest snapshot when its generation moved; false when none
    // was published yet (the worker then hands everything over).
    bool beginBatch(Worker worker);
    // The end of a worker's batch (before its io flushes): with W > 1 the
    // thread takes crypto jobs until the queue is empty, its own batch's
    // among them.
    void finishBatch(Worker worker, MeshDataPlaneIo& io);
    void outboundPacket(Worker worker, MeshDataPlaneIo& io, const std::uint8_t* packet, std::size_t size,
                        std::int64_t nowSteady);
    // False when the datagram was not taken: a frame the worker would take
    // itself while frames of its session it handed over still wait for the
    // agent's thread (MeshDataPlaneIo::handOversHandled); it comes again.
    bool inboundDatagram(Worker worker, MeshDataPlaneIo& io, MeshFastPath::InboundSource from,
                         const std::uint8_t* datagram, std::size_t size, std::uint32_t address, std::uint16_t port);

    // What became of a frame sent or kept by MeshDataPlaneIo::sendFrame
    // (error 0: it left): counted, a transient failure (towards the relay or
    // the local network) counted as a drop, anything else handed to the
    // agent's thread with its packet.
    void sendFinished(Worker worker, MeshDataPlaneIo& io, const MeshDataPlaneIo::SendTicket& ticket, int error,
                      const RyString& errorText);
    // The snapshot the worker took at its batch start; null before the
    // first publish.
    const MeshDataPlaneSnapshot* batchSnapshot(Worker worker) const noexcept
    {
        return workers_[static_cast<std::size_t>(worker)].snapshot.get();
    }

    // ---- Agent's thread: the packet threads (Threads mode)
    // Makes the threads' owner (MeshDataPlaneThreads) and, with `start`,
    // starts its three threads; each publish then lends it the adapter and
    // the two sockets as they are. Without `start` nothing runs: a stepping
    // harness calls threads()->runBatch itself. OneThread mode ignores it.
    void useThreads(bool start);
    // Null until useThreads.
    MeshDataPlaneThreads* threads() noexcept { return threads_.get(); }
    // The crypto workers' count for the next useThreads: 0 (the default)
    // takes it from the machine and "RY_MESH_WORKERS".
    void setCryptoWorkers(std::size_t workers) noexcept { workersWanted_ = workers; }
    // Null until useThreads (Threads mode); W = workers().
    MeshCryptoWorkers* cryptoWorkers() noexcept { return crypto_.get(); }
    // Null unless W > 1.
    MeshPacketPool* packetPool() noexcept { return pool_.get(); }
    // Any thread: the newest snapshot published; null before the first.
    std::shared_ptr<const MeshDataPlaneSnapshot> newestSnapshot() const;
    // A crypto job taken by a thread outside any batch (a worker, or a
    // stepping harness), with the devices `io` gives.
    void runCryptoJob(const MeshCryptoWorkers::Job& job, MeshCryptoSlot slot, MeshDataPlaneIo& io);
    void dropCryptoJob(const MeshCryptoWorkers::Job& job, MeshDataPlaneIo& io);

    // Stepping harness: runs every queued crypto job, in an order drawn
    // from `seed`, on the calling thread; the jobs run.
    std::size_t TEST_runQueuedJobs(std::uint64_t seed);
    // Joins the threads and gives the devices back; before the adapter or
    // a socket is destroyed. The bodies then hand nothing more over.
    void stopThreads();

    // The snapshot a worker holds now (tests).
    std::shared_ptr<const MeshDataPlaneSnapshot> TEST_snapshot(Worker worker) const;

private:
    struct Event {
        enum class Kind : std::uint8_t { Replay, DecryptFailure, RouteRefused, ForeignDatagram, HardSendError };
        Kind kind = Kind::Replay;
        RyString peer;             // as the frame names it (the agent makes it log text)
        RyString reason;           // RouteRefused
        std::uint32_t address = 0; // ForeignDatagram: the sender
        std::uint16_t port = 0;
        RyString sessionId;        // HardSendError: the session it failed on,
        bool offline = false;      // the socket,
        RyString errorText;        // its error text
        RyByteArray packet;        // and the packet
    };
    struct WorkerState {
        std::shared_ptr<const MeshDataPlaneSnapshot> snapshot;
        std::uint64_t generation = 0;
        std::vector<std::uint8_t> buffer;
        std::int64_t lastRekeyHandOver = 0;
        // Crypto jobs this batch made: only its first may run inline, so a
        // batch's packets spread over the workers.
        std::size_t batchJobs = 0;
        std::atomic<std::uint64_t> tx{0};
        std::atomic<std::uint64_t> rx{0};
    };

    class JobHandler;
    class SendSink;
    class ReceiveSink;

    static MeshCryptoSlot slotFor(Worker worker) noexcept;
    // With W > 1: the packet sealed through its peer's send sequencer
    // (NotSequenced when the session has none or the frame fits no buffer:
    // the caller seals it itself), or the frame opened through its
    // session's receive sequencer (false when it has none). `batchJobs`:
    // the batch's count of jobs, null outside a batch.
    InOrder queueSeal_(MeshCryptoSlot slot, MeshDataPlaneIo& io, const MeshDataPlaneSnapshot::Session& session,
                       bool relay, const std::uint8_t* packet, std::size_t size, std::size_t* batchJobs);
    bool queueOpen_(Worker worker, MeshDataPlaneIo& io, MeshFastPath::InboundSource from,
                    const MeshDataPlaneSnapshot::Session& session, const MeshFastPath::FrameView& frame,
                    const std::uint8_t* datagram, std::size_t size, std::uint32_t address, std::uint16_t port);
    void drainSend_(MeshSendSequencer& sender, MeshDataPlaneIo& io);
    void drainReceive_(MeshSessionCrypto& crypto, MeshDataPlaneIo& io);
    // Gives each new session of the snapshot its sequencers (agent's
    // thread, before the snapshot is published).
    void attachSequencers_();
    WorkerState& state_(Worker worker) noexcept { return workers_[static_cast<std::size_t>(worker)]; }
    // False when the queue was full (the event then is only counted).
    bool post_(Event event);
    void sendSealed_(Worker worker, MeshDataPlaneIo& io, const MeshFastPath::OutboundDecision& decision,
                     MeshFastPath::Outbound route, const std::uint8_t* packet, std::size_t size);

    // Fixed at construction.
    MeshContext& context_;
    MeshPlane& plane_;
    // Lets a posted wake see that the plane is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    // Made by useThreads before any thread runs, destroyed after they all
    // stopped; the pool outlives every sequencer and session object that
    // holds its buffers.
    std::unique_ptr<MeshPacketPool> pool_;
    std::unique_ptr<JobHandler> handler_;
    std::unique_ptr<MeshCryptoWorkers> crypto_;
    std::size_t workersWanted_ = 0;

    // Agent's thread only.
    std::map<RyString, std::shared_ptr<MeshSendSequencer>> senders_;
    std::unique_ptr<MeshDataPlaneThreads> threads_;
    MeshDataPlaneMode mode_ = MeshDataPlaneMode::OneThread;
    bool offloads_ = true;
    bool publishQueued_ = false;
    MeshSessionCryptoKeeper keeper_;
    std::uint64_t generation_ = 0;

    // Under publishLock_: the newest snapshot; its generation also atomic so
    // a batch start compares without the lock.
    mutable RyMutex publishLock_{0};
    std::shared_ptr<const MeshDataPlaneSnapshot> published_;
    std::atomic<std::uint64_t> publishedGeneration_{0};

    // Each worker's state: its own thread only (the counters: any thread).
    std::array<WorkerState, kWorkerStates> workers_;

    // Under eventLock_.
    mutable RyMutex eventLock_{0};
    std::deque<Event> events_;
    bool wakePending_ = false;

    // Lock-free.
    std::uint64_t queueDropBaseline_ = 0;  // agent's thread
    std::atomic<std::uint64_t> transientDrops_{0};
    std::atomic<std::uint64_t> droppedEvents_{0};
};
