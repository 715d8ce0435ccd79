// MeshDataPath: the Mesh V2 data path on the agent's thread, one packet at
// a time with a fresh cipher context per seal and open. Outbound, an IP
// packet from the adapter finds its peer in the directory, is queued while
// the session is negotiated, and is otherwise sealed into one data frame and
// sent over the local network (offline), the UDP relay ("UDP Mesh") or the
// control WebSocket ("WSS Mesh"). Inbound, a frame is matched to its session
// (current, rekey shadow or retired keys in their grace), checked against
// the counter window, opened, checked by the route authority and written to
// the adapter. The four public entry points are the only way the rest of the
// agent reaches packets.
//
// Rules that keep one forged or lost datagram from hurting a session:
//   - the counter window is only read before opening; a frame that opens
//     moves it (acceptFrameCounter), so a forged high counter pushes no
//     genuine frame out;
//   - a frame that does not open is dropped and counted (decryptFailures),
//     logged "Mesh V2 decrypt failed from peer <id>: <text>" rate-limited;
//     the session stays and no close is sent;
//   - the send counter rises after every successful seal, sent or not, so no
//     key and nonce pair is ever used twice;
//   - a transient send error (would-block, no buffer space, out of memory)
//     drops that one packet (counted in transientDrops) and keeps the
//     session; a hard one resets it as before;
//   - a frame from a directory peer of which no record exists at all
//     (current, pending, shadow or retired) is answered with a session-close
//     "unknown-session" for its id, at most one per peer and second, so a
//     peer whose other side restarted renegotiates on its next packet;
//   - a due rekey sends the packet on the current session after the shadow
//     handshake was started; a frame under the shadow's id that opens
//     promotes it.
// Drop lines pass the plane's MeshLogLimiter, and ids taken from a frame
// pass meshRemoteLogText.
//
// Once the data plane keeps cipher state for a session (MeshDataPlane::
// keptCrypto), this path takes that session's send counters from it and
// tests and commits its current-session frames in its window, so the
// threads and this path never share a nonce or accept one counter twice.
//
// Agent thread only; no lock.
#pragma once

#include "client/agent/mesh/MeshSessionEvents.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>
#include <set>

class MeshContext;
class MeshPlane;
class MeshSession;
class MeshUdpRelay;
struct MeshPeerEntry;

inline constexpr const char* kMeshTransportWss = "WSS Mesh";
inline constexpr const char* kMeshTransportUdp = "UDP Mesh";
inline constexpr const char* kMeshTransportOffline = "Offline UDP Mesh";

class MeshDataPath : public MeshSessionEvents {
public:
    MeshDataPath(MeshContext& context, MeshPlane& plane, MeshUdpRelay& relay);

    MeshDataPath(const MeshDataPath&) = delete;
    MeshDataPath& operator=(const MeshDataPath&) = delete;

    // False when the packet cannot be attributed to a peer (no local id, no
    // channel and no offline mesh, not IPv4, no owner); true when it was
    // sent, queued or dropped here with a line. `transport` gets the name of
    // the transport that carried a frame, else stays empty.
    bool sendTunPacketToPeer(const RyByteArray& packet, RyString& transport);
    // True when a frame went to a transport (or a transient error dropped
    // it); the counter has then moved on.
    bool sendMeshPacket(MeshSession& session, const RyByteArray& packet, RyString* transport = nullptr);
    // Sends the queued packets of an established session in order; a packet
    // whose send fails goes back to the end of the queue and the flush stops.
    void flushMeshSessionQueue(MeshSession& session);
    // False only when the bytes are not a data frame; true whether the frame
    // was used or dropped.
    bool handleMeshDataFrame(const RyByteArray& bytes, const RyString& via);
    // handleMeshDataFrame without any line of its own; `opened` tells
    // whether the frame opened under one of its peer's keys. Offline mode
    // uses it to test a frame from an unexpected address before it moves a
    // session there.
    bool tryMeshDataFrame(const RyByteArray& bytes, const RyString& via, bool& opened);

    void sessionEstablished(const RyString& peerClientId) override;

    // ---- What the data plane's threads met, run here as this path would
    // have run it (lines through the limiter, ids from frames through
    // meshRemoteLogText).
    // A frame of `peer` the window refused.
    void threadReplayDropped(const RyString& peer);
    // A frame of `peer` that did not open: counted, logged; the session stays.
    void threadDecryptFailed(const RyString& peer, const RyString& error);
    // A decrypted packet the route authority refused for `reason`.
    void threadRouteRefused(const RyString& peer, const RyString& reason);
    // A hard send error on session `sessionId` with `packet`: the send's
    // line, then the reset and renegotiation, when that session is still the
    // peer's current one; otherwise the packet is sent anew.
    void threadSendFailed(const RyString& peer, const RyString& sessionId, const RyByteArray& packet, bool offline,
                          const RyString& errorText);

    std::uint64_t decryptFailures() const noexcept { return decryptFailures_; }
    std::uint64_t transientDrops() const noexcept { return transientDrops_; }
    std::uint64_t unknownSessionCloses() const noexcept { return unknownSessionCloses_; }

    // Tests only: the two mends that let a restarted peer reconnect
    // (answering unknown sessions; the machine's shadow responder is the
    // other), to show the outage they replace.
    void TEST_setAnswerUnknownSessions(bool enabled) noexcept { answerUnknown_ = enabled; }

private:
    enum class SendResult { Sent, Transient, Failed };
    SendResult send_(MeshSession& session, const RyByteArray& packet, RyString* transport);
    void log_(const char* reason, const RyString& peer, const RyString& line);
    bool handleFrame_(const RyByteArray& bytes, const RyString& via, bool quiet, bool& opened);
    void answerUnknownSession_(const RyString& peer, const RyString& sessionId);
    void warnFragmentation_(const MeshSession& session);
    // Step 7's reset: the current session goes, its queue is kept with
    // `packet` appended, and a new handshake starts.
    void resetAfterSendFailure_(const MeshPeerEntry& entry, const RyString& peer, const RyByteArray& packet);

    MeshContext& context_;
    MeshPlane& plane_;
    MeshUdpRelay& relay_;
    bool answerUnknown_ = true;
    std::uint64_t decryptFailures_ = 0;
    std::uint64_t transientDrops_ = 0;
    std::uint64_t unknownSessionCloses_ = 0;
    // peer -> steady second of the last "unknown-session" close
    std::map<RyString, std::int64_t> unknownAnswered_;
    // Peers already warned about frames beyond 1500 bytes.
    std::set<RyString> fragmentWarned_;
};
