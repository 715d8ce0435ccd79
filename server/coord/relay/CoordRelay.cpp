/*
 * Relays UDP data frames between bound devices that share a hotspotId. Each worker thread reads
 * its own socket: drain_ receives a batch, route_ turns it into Outbox entries under mutex_, and
 * send_ transmits them once the lock is dropped. A device needs a token from addBindToken and then
 * a bind that repeats the cookie sent to its address, after which its data frames can be forwarded
 * until the binding expires. The workers share the token, device and endpoint maps and the
 * counters, so mutex_ guards them. Outbox entries may point into the receive buffers, so they must
 * be sent before the next receive.
 */
#include "server/coord/relay/CoordRelay.h"

#include "server/coord/CoordClock.h"

#include "core/base/RyLogStream.h"
#include "core/base/RyMutexLocker.h"
#include "core/io/RyUdpSocket.h"
#include "core/io/RyUdpSocketLease.h"
#include "core/platform/crypto/ConstantTime.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/crypto/SecretProtector.h"
#include "core/platform/sock/DatagramBatch.h"
#include "core/platform/sock/Socket.h"
#include "core/platform/thread/ReadinessWait.h"
#include "core/platform/thread/ThreadControl.h"
#include "core/platform/thread/WakeEvent.h"
#include "core/runtime/RyTimer.h"
#include "mesh/wire/MeshV2BindFrame.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2DataFrame.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>

namespace sock = ry::plat::sock;

namespace {

constexpr const char* kCoordRelayCategory = "coord.relay";
constexpr const char* kThreadName = "coord-relay";
constexpr std::size_t kCookieSecretBytes = 32;
// One receive takes up to this many buffers; each holds a datagram or, with
// the kernel's coalescing, a run of them from one sender.
constexpr std::size_t kBatchSlots = 32;
// A UDP length field cannot exceed 65535, so a single datagram fits a slot whatever its size.
constexpr std::size_t kSlotBytes = 65535;
// Receives per wake-up before the thread looks at its stop flag again.
constexpr int kReceivesPerWake = 16;
// Datagrams handed to one gathered send.
constexpr std::size_t kSendGather = 64;
// A send the kernel had no room for waits this long for room, once.
constexpr std::int64_t kSendRoomWaitUs = 2000;

// The size test comes first so that memcmp does not read past a datagram shorter than four bytes.
// The magic passed in must have at least four characters.
bool hasMagic(const std::uint8_t* data, std::size_t size, const char* magic)
{
    return size >= 4 && std::memcmp(data, magic, 4) == 0;
}

}  // namespace

// One socket and the thread that reads it.
struct CoordRelay::Worker {
    // Created with the relay as parent, but deleted explicitly by stop(), after the lease has been
    // given back.
    RyUdpSocket* socket = nullptr;
    std::unique_ptr<RyUdpSocketLease> lease;
    // Held by pointer so its address stays fixed: the lease's revocation callback keeps that
    // address.
    std::unique_ptr<ry::plat::WakeEvent> wake = std::make_unique<ry::plat::WakeEvent>();
    std::thread thread;
    // The thread's own.
    std::unique_ptr<sock::DatagramBatch> batch;
    // Reused from pass to pass. Its entries are valid only until the batch is filled again, so
    // drain_ clears it after each successful receive.
    Outbox outbox;
    // Set once by the worker thread at its start. While false, every datagram is sent on its own.
    bool segmenting = false;
};

bool CoordRelay::EndpointKey::operator<(const EndpointKey& b) const noexcept
{
    return std::tie(ipv4, port, other) < std::tie(b.ipv4, b.port, b.other);
}

// IPv4 addresses are compared as numbers, and the text form is built only for the rest. cookieFor_
// relies on this: an empty "other" tells it to use the number.
CoordRelay::EndpointKey CoordRelay::keyOf(const sock::SocketAddress& address)
{
    EndpointKey key;
    key.port = address.port();
    if (!address.ipv4(key.ipv4))
        key.other = address.text();
    return key;
}

CoordRelay::CoordRelay(const CoordClock* clock, Options options, RyObject* parent)
    : RyObject(parent), clock_(clock), options_(std::move(options))
{
}

// The threads use this object's members, so they must be joined before those members are
// destroyed.
CoordRelay::~CoordRelay()
{
    stop();
}

// Binds and leases every socket first and starts threads only when all of them succeeded, so a
// failure leaves no worker behind. A call while workers exist returns true and changes nothing.
// Tokens may be added before this call, as they don't depend on the workers.
bool CoordRelay::start(RyString* error)
{
    if (!workers_.empty())
        return true;
    // Writes the reason, then tears down the workers already in workers_. The worker being set up
    // is not in that list yet, so the failing branch deletes its socket itself.
    auto fail = [&](const std::string& reason) {
        if (error != nullptr)
            *error = RyString(reason);
        stop();
        return false;
    };
    // A new secret is drawn on every start, so a cookie handed out before a restart no longer
    // matches and its owner is challenged again.
    std::string secret(kCookieSecretBytes, '\0');
    if (!ry::plat::randomBytes(secret.data(), secret.size()))
        return fail("UDP relay has no random bytes for its cookies");
    cookieSecret_ = RyByteArray(secret.data(), secret.size());
    // The member holds the secret from here on; the temporary copy is wiped so it does not linger
    // in freed memory.
    ry::plat::secureWipe(secret);
    // Zero or a negative setting still gives one worker.
    const int count = std::clamp(options_.workers, 1, kMaxWorkers);
    std::uint16_t port = options_.port;
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->socket = new RyUdpSocket(this);
        // The first socket fixes the port (the system's choice for 0); the
        // others join it.
        if (!worker->socket->bind(options_.host, port, count > 1 ? RyUdpSocket::kBindSharePort : 0)) {
            // The text is built before the delete because it reads the error from the socket.
            const std::string reason = "UDP relay cannot bind " + options_.host.toStdString() + ":"
                + std::to_string(port) + ": " + worker->socket->errorString().toStdString();
            delete worker->socket;
            return fail(reason);
        }
        // With port 0 and three workers, if the system gives the first socket 40000, the other two
        // bind 40000 as well.
        port = worker->socket->localPort();
        // The callback captures the event and not the local unique_ptr, which is moved into
        // workers_ below.
        ry::plat::WakeEvent* wake = worker->wake.get();
        worker->lease = std::make_unique<RyUdpSocketLease>(worker->socket->leaseForDataPlane([wake] { wake->set(); }));
        if (!worker->lease->valid()) {
            delete worker->socket;
            return fail("UDP relay cannot take its socket off the event loop");
        }
        // A setting at or below the lease's own buffer size is ignored, so this option can only
        // ask for more.
        if (options_.receiveBufferBytes > RyUdpSocket::kLeaseBufferBytes)
            worker->socket->setReceiveBufferSize(options_.receiveBufferBytes);
        worker->batch = std::make_unique<sock::DatagramBatch>(kBatchSlots, kSlotBytes);
        workers_.push_back(std::move(worker));
    }
    port_ = port;
    // Must precede the threads: an earlier stop() leaves the flag true, and a thread that saw it
    // would end at once.
    stopping_.store(false, std::memory_order_release);
    for (const auto& worker : workers_) {
        Worker* w = worker.get();
        w->thread = std::thread([this, w] { runWorker_(*w); });
    }
    // The timer is made once and kept over a stop and a later start, so a restart does not connect
    // a second one.
    if (options_.statsIntervalMs > 0 && statsTimer_ == nullptr) {
        statsTimer_ = new RyTimer(options_.statsIntervalMs, this);
        RyObject::connectReceiver(statsTimer_, &RyTimer::timeout, this, &CoordRelay::onStatsTimer);
        statsTimer_->start();
    }
    return true;
}

// Sets the flag before waking the threads; in the other order a thread could wake, see no stop and
// go back to waiting. Must not be called from a worker thread, since it joins them. Tokens and
// bindings are kept, and a repeated call finds no workers and does nothing more.
void CoordRelay::stop()
{
    stopping_.store(true, std::memory_order_release);
    for (const auto& worker : workers_)
        worker->wake->set();
    for (const auto& worker : workers_) {
        if (worker->thread.joinable())
            worker->thread.join();
    }
    // The leases go back before the sockets close, so no revocation calls
    // into a worker that is gone.
    for (const auto& worker : workers_) {
        if (worker->lease)
            worker->lease->release();
        worker->lease.reset();
        delete worker->socket;
        worker->socket = nullptr;
    }
    workers_.clear();
    port_ = 0;
}

// The body of one worker thread. It takes the lease anew on each round and lets go in between, so
// a revocation gets its turn; once the lease is no longer active the loop ends.
void CoordRelay::runWorker_(Worker& worker)
{
    ry::plat::onFrameworkThreadStart();
    ry::plat::setCurrentThreadName(kThreadName);
    {
        // The inner scope drops this hold before the loop takes its own. If the lease is already
        // inactive, segmenting stays false and the loop ends on its first check.
        RyUdpSocketLease::Batch hold(*worker.lease);
        if (hold.active()) {
            // Without coalescing every datagram takes a slot of its own,
            // which is slower, not wrong.
            (void)sock::enableUdpGro(*hold.socket());
            worker.segmenting = sock::segmentationAvailable(*hold.socket());
        }
    }
    ry::plat::ReadinessWait wait;
    while (!stopping_.load(std::memory_order_acquire)) {
        // A revocation sets the wake event before it waits for this hold.
        RyUdpSocketLease::Batch hold(*worker.lease);
        if (!hold.active())
            break;
        wait.clear();
        (void)wait.add(hold.descriptor(), ry::plat::kWaitReadable);
        // There is no timeout, so an idle worker sleeps until a datagram or the wake event
        // arrives. The flag is read again afterwards because the wake may mean stop.
        const int ready = wait.wait(worker.wake.get(), -1);
        if (stopping_.load(std::memory_order_acquire))
            break;
        if (ready > 0)
            drain_(worker, *hold.socket(), hold.descriptor());
    }
}

// Receives up to 16 batches of 32 slots, 512 in all, before returning to the caller's loop. Each
// batch is routed under one lock and sent without it, so a slow send does not hold up the other
// workers' routing.
void CoordRelay::drain_(Worker& worker, const sock::Socket& socket, int descriptor)
{
    sock::DatagramBatch& batch = *worker.batch;
    Outbox& out = worker.outbox;
    for (int pass = 0; pass < kReceivesPerWake && !stopping_.load(std::memory_order_acquire); ++pass) {
        const sock::BatchResult received = sock::receiveDatagrams(socket, batch);
        if (received.count == 0)
            return;
        out.clear();
        const std::int64_t now = clock_->nowMs();
        {
            RyMutexLocker hold(&mutex_);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const sock::DatagramBatch::Slot& slot = batch.at(i);
                // The cut-off datagram never reaches route_, so it is counted as received here.
                if (slot.truncated) {
                    ++counters_.received;
                    ++counters_.droppedMalformed;
                    continue;
                }
                // Marks where this slot's entries begin, so that they alone can be folded into one
                // below.
                const std::size_t first = out.sends.size();
                std::size_t datagrams = 0;
                batch.forEachDatagram(i, [&](const std::uint8_t* data, std::size_t size) {
                    ++datagrams;
                    route_(data, size, slot.source, now, out);
                });
                // A run the kernel coalesced, every frame of it forwarded to
                // one target, leaves as the same run.
                const std::size_t added = out.sends.size() - first;
                // Fewer entries than datagrams means that some frame was dropped, and one
                // contiguous buffer cannot leave a gap. Such a run goes out frame by frame.
                if (!worker.segmenting || datagrams < 2 || added != datagrams || datagrams > sock::kMaxSegments
                    || slot.length > sock::kMaxSegmentedBytes)
                    continue;
                const Outgoing& head = out.sends[first];
                const bool oneRun = std::all_of(out.sends.begin() + static_cast<std::ptrdiff_t>(first),
                                                out.sends.end(), [&](const Outgoing& o) {
                                                    return o.counted == &Counters::forwarded && o.to == head.to;
                                                });
                if (!oneRun)
                    continue;
                // Ten frames for one peer shrink from ten entries to one. Its datagrams field
                // stays 10 because route_ has already counted ten as forwarded, and send_ must
                // take back as many if the send fails.
                Outgoing run = head;
                run.data = batch.data(i);
                run.size = slot.length;
                run.segmentSize = slot.segmentSize;
                run.datagrams = datagrams;
                out.sends.resize(first);
                out.sends.push_back(std::move(run));
            }
        }
        send_(out, socket, descriptor);
        // A batch that was not filled suggests the queue is empty, so another receive call is
        // spared.
        if (received.count < batch.slots())
            return;
    }
}

// Sends the entries in order, segmented runs one at a time and plain datagrams in groups of up to
// 64. It takes mutex_ itself to correct the counters, so the caller must have released it.
void CoordRelay::send_(Outbox& outbox, const sock::Socket& socket, int descriptor)
{
    // A datagram the kernel had no room for gets one wait for room; any
    // other refusal drops that datagram only.
    auto roomCame = [&](int error, bool& waited) {
        // A second shortage for the same datagram gives up on it. With no room at all, each entry
        // therefore costs at most one wait of 2 ms.
        if (waited || sock::classifySendError(error) != sock::SendErrorKind::Transient || descriptor < 0)
            return false;
        waited = true;
        ry::plat::ReadinessWait wait;
        (void)wait.add(descriptor, ry::plat::kWaitWritable);
        return wait.wait(nullptr, kSendRoomWaitUs) > 0;
    };
    // Points into sends, which does not change during this call.
    std::vector<const Outgoing*> failed;
    const std::vector<Outgoing>& sends = outbox.sends;
    sock::OutgoingDatagram gather[kSendGather];
    std::size_t at = 0;
    bool waited = false;
    while (at < sends.size()) {
        const Outgoing& next = sends[at];
        if (next.segmentSize != 0) {
            const sock::IoResult sent = sock::sendSegmented(socket, next.data, next.size, next.segmentSize, next.to);
            // When room came, neither branch advances, so the same run is tried once more.
            if (sent.ok() || !roomCame(sent.error, waited)) {
                if (!sent.ok())
                    failed.push_back(&next);
                ++at;
                waited = false;
            }
            continue;
        }
        std::size_t count = 0;
        while (at + count < sends.size() && count < kSendGather && sends[at + count].segmentSize == 0) {
            const Outgoing& o = sends[at + count];
            gather[count] = sock::OutgoingDatagram{o.data, o.size, &o.to};
            ++count;
        }
        const sock::BatchResult sent = sock::sendDatagrams(socket, gather, count);
        if (sent.count > 0)
            waited = false;
        // The first sent.count datagrams are gone, so sends[at] is now the one that was refused.
        // After 20 of 64, the retry or the drop concerns the 21st.
        at += sent.count;
        if (sent.error != 0 && !roomCame(sent.error, waited)) {
            failed.push_back(&sends[at]);
            ++at;
            waited = false;
        }
    }
    if (failed.empty())
        return;
    // route_ counted these as forwarded, echoed or challenged before they were sent. The count
    // moves to droppedSendFailed, for a failed run of ten by ten, so a snapshot taken in between
    // can be briefly too high.
    RyMutexLocker hold(&mutex_);
    for (const Outgoing* o : failed) {
        counters_.*(o->counted) -= o->datagrams;
        counters_.droppedSendFailed += o->datagrams;
    }
}

// Feeds one datagram through the same routing as the workers and answers through the first
// worker's socket. It reads workers_ without a lock, so it must not overlap start() or stop().
void CoordRelay::handleDatagram(const RyByteArray& bytes, const RyString& host, std::uint16_t port)
{
    if (workers_.empty())
        return;
    const RyUdpSocketLease::Batch hold(*workers_.front()->lease);
    if (!hold.active())
        return;
    std::optional<sock::SocketAddress> from = sock::SocketAddress::fromText(host.toStdString(), port);
    if (!from)
        return;
    // An IPv6 socket addresses IPv4 peers in mapped form, so the address is converted to suit the
    // socket used for the answer.
    if (hold.socket()->family() == sock::Family::IPv6)
        from = from->toIPv4Mapped();
    // Local, because the worker's own Outbox may be in use by its thread.
    Outbox out;
    {
        RyMutexLocker locked(&mutex_);
        route_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), *from, clock_->nowMs(), out);
    }
    send_(out, *hold.socket(), hold.descriptor());
}

// The caller must hold mutex_. It adds at most one entry to out, which may point into data, so
// that buffer must outlive the send.
void CoordRelay::route_(const std::uint8_t* data, std::size_t size, const sock::SocketAddress& from,
                        std::int64_t nowMs, Outbox& out)
{
    ++counters_.received;
    const EndpointKey key = keyOf(from);
    if (hasMagic(data, size, "HM2U"))
        handleBind_(data, size, from, key, nowMs, out);
    else if (hasMagic(data, size, "HM2D"))
        handleData_(data, size, key, nowMs, out);
    else
        ++counters_.droppedMalformed;
}

// Keeps one current token per device: a replaced token stops working at once. An existing binding
// stays in place, but its next bind must use the new token, and a new cookie too, as the cookie is
// derived from the token.
void CoordRelay::addBindToken(const std::string& token, const std::string& hotspotId, const std::string& deviceId)
{
    if (token.empty())
        return;
    RyMutexLocker hold(&mutex_);
    const DeviceKey device{hotspotId, deviceId};
    auto it = devices_.find(device);
    if (it != devices_.end() && !it->second.token.empty() && it->second.token != token)
        tokens_.erase(it->second.token);
    tokens_[token] = device;
    devices_[device].token = token;
}

// Also ends the device's binding. A late call for a token that has since been replaced finds
// nothing, so it cannot remove the device under its newer token.
void CoordRelay::removeBindToken(const std::string& token)
{
    RyMutexLocker hold(&mutex_);
    const auto found = tokens_.find(token);
    if (found == tokens_.end())
        return;
    // A copy, because erasing the entry destroys the key it holds.
    const DeviceKey device = found->second;
    tokens_.erase(found);
    const auto it = devices_.find(device);
    if (it != devices_.end() && it->second.token == token)
        dropEndpoint_(device);
}

CoordRelay::Counters CoordRelay::counters() const
{
    RyMutexLocker hold(&mutex_);
    return counters_;
}

std::size_t CoordRelay::tokenCount() const
{
    RyMutexLocker hold(&mutex_);
    return tokens_.size();
}

// May include bindings past their lifetime that neither a sweep nor a datagram has cleared yet.
std::size_t CoordRelay::endpointCount() const
{
    RyMutexLocker hold(&mutex_);
    return byEndpoint_.size();
}

// Needs mutex_ held. The address entry is erased only if it still names this device, as another
// device may have taken the address over.
void CoordRelay::dropEndpoint_(const DeviceKey& device)
{
    const auto it = devices_.find(device);
    if (it == devices_.end())
        return;
    if (it->second.bound) {
        const auto at = byEndpoint_.find(it->second.key);
        if (at != byEndpoint_.end() && at->second == device)
            byEndpoint_.erase(at);
    }
    devices_.erase(it);
}

// Needs mutex_ held. A bind with a full-size but wrong cookie gets the right one back; the same
// bind with that cookie sets or renews the binding and is echoed.
void CoordRelay::handleBind_(const std::uint8_t* data, std::size_t size, const sock::SocketAddress& from,
                             const EndpointKey& key, std::int64_t nowMs, Outbox& out)
{
    const RyByteArray bytes(reinterpret_cast<const char*>(data), size);
    MeshV2BindFrame frame;
    if (!decodeMeshV2BindFrame(bytes, frame)) {
        ++counters_.droppedMalformed;
        return;
    }
    // The token alone is not enough: the clientId in the frame must also be the deviceId the token
    // was added for.
    const auto token = tokens_.find(frame.bindToken.trimmed().toStdString());
    if (token == tokens_.end() || token->second.second != frame.clientId.trimmed().toStdString()) {
        ++counters_.droppedBadToken;
        return;
    }
    const DeviceKey device = token->second;
    Endpoint& endpoint = devices_[device];
    if (endpoint.token != token->first) {
        // Only the device's current token binds; addBindToken keeps that true.
        ++counters_.droppedBadToken;
        return;
    }
    // A bind proves knowledge of the token, not the address: the sender may
    // name any source. Until a bind repeats the cookie this address was
    // sent, the address only ever gets that answer, no bigger than the
    // request, and nothing is kept for it; the bound endpoint stays.
    if (frame.cookie.size() != static_cast<std::size_t>(kMeshV2BindCookieBytes)) {
        ++counters_.droppedNoCookie;
        return;
    }
    // Recomputed from the address and token on each bind, so no cookie has to be stored for an
    // address that has proved nothing.
    const RyByteArray cookie = cookieFor_(key, token->first);
    // An empty cookie means the MAC failed and must not count as a match. The constant-time
    // compare avoids revealing through timing how many leading bytes were right.
    if (cookie.isEmpty()
        || !ry::plat::constantTimeEqual(std::string_view(frame.cookie.data(), frame.cookie.size()),
            std::string_view(cookie.data(), cookie.size()))) {
        if (!takeFromBucket_(endpoint.bucket, size, nowMs)) {
            ++counters_.droppedRate;
            return;
        }
        // The request's own bytes with this address's cookie in its place.
        std::string& challenge = out.answers.emplace_back(reinterpret_cast<const char*>(data), size);
        // The cookie is the last field of the frame, so it is written over the tail and the size
        // stays the same.
        std::memcpy(challenge.data() + (challenge.size() - cookie.size()), cookie.data(), cookie.size());
        ++counters_.challenged;
        out.sends.push_back(Outgoing{reinterpret_cast<const std::uint8_t*>(challenge.data()), challenge.size(), 0, 1,
                                     from, &Counters::challenged});
        return;
    }
    // The device has moved, for instance from port 5000 to 6000. The old address is forgotten
    // first, so the two maps keep pointing at each other.
    if (endpoint.bound && !(endpoint.key == key)) {
        const auto old = byEndpoint_.find(endpoint.key);
        if (old != byEndpoint_.end() && old->second == device)
            byEndpoint_.erase(old);
        endpoint.bound = false;
    }
    // Another device that held this address and port loses it.
    const auto holder = byEndpoint_.find(key);
    if (holder != byEndpoint_.end() && holder->second != device) {
        const auto other = devices_.find(holder->second);
        if (other != devices_.end())
            other->second.bound = false;
        byEndpoint_.erase(holder);
    }
    // Only a new or moved binding gets a full bucket. Renewing from the same address keeps the
    // current level, so repeated binds gain no extra burst.
    if (!endpoint.bound) {
        endpoint.address = from;
        endpoint.key = key;
        endpoint.bucket = Bucket{};
        endpoint.bucket.lastMs = nowMs;
        endpoint.bucket.packets = static_cast<double>(options_.ratePps);
        endpoint.bucket.bytes = static_cast<double>(options_.rateMbps) * 125000.0;
        endpoint.bound = true;
        byEndpoint_[key] = device;
    }
    // Set before the rate check, so the binding is renewed even when the echo is dropped.
    endpoint.lastBindMs = nowMs;
    if (!takeFromBucket_(endpoint.bucket, size, nowMs)) {
        ++counters_.droppedRate;
        return;
    }
    // The echo is the request itself: never larger, only to its sender.
    ++counters_.echoed;
    out.sends.push_back(Outgoing{data, size, 0, 1, from, &Counters::echoed});
}

// Needs mutex_ held. The sender is identified by its bound address, and the frame's own source
// identifier must agree with it. The rate is charged before the frame is parsed, so malformed or
// misaddressed frames use up the allowance too.
void CoordRelay::handleData_(const std::uint8_t* data, std::size_t size, const EndpointKey& key, std::int64_t nowMs,
                             Outbox& out)
{
    const auto source = byEndpoint_.find(key);
    if (source == byEndpoint_.end()) {
        ++counters_.droppedUnbound;
        return;
    }
    // A reference into the map entry, so it must not be used after that entry is erased below.
    const DeviceKey& device = source->second;
    auto self = devices_.find(device);
    if (self == devices_.end() || !self->second.bound || expired_(self->second, nowMs)) {
        if (self != devices_.end() && expired_(self->second, nowMs)) {
            self->second.bound = false;
            byEndpoint_.erase(source);
        }
        ++counters_.droppedUnbound;
        return;
    }
    if (!takeFromBucket_(self->second.bucket, size, nowMs)) {
        ++counters_.droppedRate;
        return;
    }
    // Only the identifiers are read: the sealed bytes are passed on as
    // they came, never copied.
    MeshV2DataFrameRoute route;
    if (!peekMeshV2DataFrameRoute(data, size, route)) {
        ++counters_.droppedMalformed;
        return;
    }
    if (route.sourceClientId != device.second) {
        ++counters_.droppedSpoofed;
        return;
    }
    // The lookup uses the sender's own hotspotId, so a frame cannot reach a device of another one.
    // A frame addressed to its own sender counts as having no target.
    const auto to = devices_.find(DeviceView{device.first, route.targetClientId});
    if (to == devices_.end() || to == self || !to->second.bound || expired_(to->second, nowMs)) {
        ++counters_.droppedNoTarget;
        return;
    }
    ++counters_.forwarded;
    out.sends.push_back(Outgoing{data, size, 0, 1, to->second.address, &Counters::forwarded});
}

// Binds the cookie to address, port and token through a keyed hash: changing any of them gives
// another cookie. Returns an empty array if the hash is shorter than a cookie.
RyByteArray CoordRelay::cookieFor_(const EndpointKey& endpoint, const std::string& token) const
{
    const std::string address = endpoint.other.empty() ? std::to_string(endpoint.ipv4) : endpoint.other;
    const std::string bound = address + "|" + std::to_string(endpoint.port) + "\n" + token;
    const RyByteArray mac = MeshV2Crypto::hmacSha256(
        cookieSecret_, RyByteArray(bound.data(), bound.size()));
    return mac.size() < static_cast<std::size_t>(kMeshV2BindCookieBytes) ? RyByteArray()
                                                                         : mac.left(kMeshV2BindCookieBytes);
}

// Only a bind renews lastBindMs; data frames do not. With a lifetime of 30000 and a bind at 1000,
// the endpoint is valid at 31000 and expired at 31001. Zero or less turns expiry off.
bool CoordRelay::expired_(const Endpoint& endpoint, std::int64_t nowMs) const noexcept
{
    return options_.endpointTtlMs > 0 && nowMs - endpoint.lastBindMs > options_.endpointTtlMs;
}

// Refills the bucket for the time passed, then charges one packet and its bytes, or nothing if
// either is short. At 100 packets a second, 50 ms bring back 5. A rate of zero or less disables
// that limit.
bool CoordRelay::takeFromBucket_(Bucket& bucket, std::size_t bytes, std::int64_t nowMs)
{
    const double elapsedS = nowMs > bucket.lastMs ? static_cast<double>(nowMs - bucket.lastMs) / 1000.0 : 0.0;
    // If time steps back, nothing is added and the later mark is kept, so the same interval is not
    // credited twice.
    bucket.lastMs = std::max(bucket.lastMs, nowMs);
    // One second's worth is the burst a sender may spend at once.
    const bool countPackets = options_.ratePps > 0;
    const bool countBytes = options_.rateMbps > 0;
    const double pps = static_cast<double>(options_.ratePps);
    // One megabit is 125000 bytes, so a rate of 8 allows 1000000 bytes a second.
    const double bps = static_cast<double>(options_.rateMbps) * 125000.0;
    if (countPackets)
        bucket.packets = std::min(pps, bucket.packets + elapsedS * pps);
    if (countBytes)
        bucket.bytes = std::min(bps, bucket.bytes + elapsedS * bps);
    const double size = static_cast<double>(bytes);
    if ((countPackets && bucket.packets < 1.0) || (countBytes && bucket.bytes < size))
        return false;
    if (countPackets)
        bucket.packets -= 1.0;
    if (countBytes)
        bucket.bytes -= size;
    return true;
}

// Needs mutex_ held. Expired addresses are removed, but the device and its token remain, so it can
// bind again.
void CoordRelay::sweep_(std::int64_t nowMs)
{
    for (auto it = byEndpoint_.begin(); it != byEndpoint_.end();) {
        const auto device = devices_.find(it->second);
        if (device == devices_.end() || expired_(device->second, nowMs)) {
            if (device != devices_.end())
                device->second.bound = false;
            it = byEndpoint_.erase(it);
        } else {
            ++it;
        }
    }
}

// Sweeps on every tick, but logs only when a counter has changed. The values are copied under the
// lock and written out after it, so logging does not block the workers.
void CoordRelay::onStatsTimer()
{
    Counters c;
    std::uint64_t endpoints = 0;
    {
        RyMutexLocker hold(&mutex_);
        sweep_(clock_->nowMs());
        c = counters_;
        endpoints = byEndpoint_.size();
    }
    if (c == lastLogged_)
        return;
    lastLogged_ = c;
    // Routine: at the level of the service's other routine lines, whose
    // empty category is always shown; nothing here calls for attention.
    RY_LOG_DEBUG(nullptr) << "[CoordRelay] received=" << c.received << " forwarded=" << c.forwarded
                              << " echoed=" << c.echoed << " challenged=" << c.challenged
                              << " dropped malformed=" << c.droppedMalformed << " no cookie=" << c.droppedNoCookie
                              << " token=" << c.droppedBadToken << " unbound=" << c.droppedUnbound
                              << " spoofed=" << c.droppedSpoofed << " target=" << c.droppedNoTarget
                              << " rate=" << c.droppedRate << " send=" << c.droppedSendFailed
                              << " endpoints=" << endpoints;
}
