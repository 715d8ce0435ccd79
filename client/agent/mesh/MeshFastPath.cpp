/*
 * Sorts single packets and datagrams against a read-only snapshot, answering whether the calling
 * thread may finish them or the agent's thread must take over. Outgoing packets pass the drop
 * rules, then find their owner, peer and session, and last a transport and the rekey rule.
 * Incoming datagrams are parsed in place, then matched to a session and its replay window; the
 * route check runs separately, on the decrypted packet. Decisions start as hand-over, so a bare
 * return means the agent's thread decides. Results point into the snapshot and the datagram, so
 * both must outlive them.
 */
#include "client/agent/mesh/MeshFastPath.h"

#include "client/agent/mesh/MeshSession.h"
#include "client/agent/mesh/MeshSessionCrypto.h"
#include "mesh/wire/MeshV2DataFrame.h"

#include <cstring>

namespace {

using Snapshot = MeshDataPlaneSnapshot;

constexpr std::uint64_t kFastFrameMaxInput = 0x7FFFFFFF;

// Big-endian read of up to 8 bytes; the bytes 01 2C give 1 * 256 + 44 = 300. The caller checks the
// bounds first.
std::uint64_t readBig(const std::uint8_t* at, int bytes) noexcept
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | at[i];
    return value;
}

// Printable ASCII without blanks: trimming changes nothing and byte
// equality is text equality.
bool plainIdentifier(std::string_view text) noexcept
{
    // An empty text passes this loop, so parseFrame tests for emptiness itself.
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F)
            return false;
    }
    return true;
}

}  // namespace

MeshFastPath::FrameParse MeshFastPath::parseFrame(const std::uint8_t* bytes, std::size_t size, FrameView& frame)
{
    // Cleared first, so a refused datagram leaves no views from an earlier parse.
    frame = FrameView();
    // The size test must come first: it is what allows the magic, the version byte and the fixed
    // fields to be read.
    if (size < kMeshV2DataFrameHeaderSize || size > kFastFrameMaxInput || std::memcmp(bytes, "HM2D", 4) != 0
        || bytes[4] != 2)
        return FrameParse::NotFrame;
    const std::uint64_t sourceLength = readBig(bytes + 5, 2);
    const std::uint64_t targetLength = readBig(bytes + 7, 2);
    const std::uint64_t sessionLength = readBig(bytes + 9, 2);
    const std::uint64_t counter = readBig(bytes + 11, 8);
    const std::uint64_t ciphertextLength = readBig(bytes + 19, 4);
    // Three 16-bit lengths add at most 3 * 65535 = 196605 to the header, so the 64-bit sum cannot
    // wrap.
    const std::uint64_t idsEnd = kMeshV2DataFrameHeaderSize + sourceLength + targetLength + sessionLength;
    // The first test keeps the subtraction from wrapping below zero. With size 100 and idsEnd 60,
    // a ciphertext length of 41 is refused and 40 fits; a shorter one also passes, and the bytes
    // after it are ignored.
    if (idsEnd > size || ciphertextLength > size - idsEnd)
        return FrameParse::NotFrame;
    const char* text = reinterpret_cast<const char*>(bytes);
    frame.source = std::string_view(text + kMeshV2DataFrameHeaderSize, sourceLength);
    frame.target = std::string_view(text + kMeshV2DataFrameHeaderSize + sourceLength, targetLength);
    frame.sessionId = std::string_view(text + kMeshV2DataFrameHeaderSize + sourceLength + targetLength, sessionLength);
    frame.counter = counter;
    frame.associatedSize = static_cast<std::size_t>(idsEnd);
    frame.ciphertext = bytes + idsEnd;
    frame.ciphertextSize = static_cast<std::size_t>(ciphertextLength);
    const bool plain =
        plainIdentifier(frame.source) && plainIdentifier(frame.target) && plainIdentifier(frame.sessionId);
    // Empty identifiers, a zero counter or an empty ciphertext refuse the frame only here; with an
    // identifier that is not plain, the same values still answer NotPlain and the views stay
    // filled.
    if (plain) {
        if (frame.source.empty() || frame.target.empty() || frame.sessionId.empty() || counter == 0
            || ciphertextLength == 0) {
            frame = FrameView();
            return FrameParse::NotFrame;
        }
        return FrameParse::Frame;
    }
    // Blanks or non-ASCII bytes: only the agent's text rules may say whether
    // an identifier is blank after trimming.
    return FrameParse::NotPlain;
}

// Picks the path for an established session. The order matters: the local-network answer comes
// before the channel tests, so a direct offline session keeps sending while the control channel is
// down.
MeshFastPath::Outbound MeshFastPath::transportFor(const Snapshot& s, const Snapshot::Session& session)
{
    MeshV2DataTransport choice = MeshV2DataTransport::None;
    switch (s.preference) {
    case MeshV2DataTransport::Udp:
        choice = s.udpUsable ? MeshV2DataTransport::Udp : MeshV2DataTransport::None;
        break;
    case MeshV2DataTransport::Wss:
        choice = s.wssSupported ? MeshV2DataTransport::Wss : MeshV2DataTransport::None;
        break;
    default:
        choice = s.udpUsable ? MeshV2DataTransport::Udp
                 : s.wssSupported ? MeshV2DataTransport::Wss
                                  : MeshV2DataTransport::None;
        break;
    }
    // The agent may move a service session onto the local network here.
    if (!session.offlineTransport && !s.controlAuthenticated && s.offlineMeshActive)
        return Outbound::HandOver;
    if (session.offlineDirect)
        return session.offlineSendAddressKnown ? Outbound::OfflineDirect : Outbound::HandOver;
    // The offline relay, the channel's "WSS Mesh", a missing transport (its
    // line) and a send that would fail (its reset) are the agent's.
    if ((session.offlineTransport && s.offlineMeshActive) || !s.controlAuthenticated || !s.controlConnected
        || choice != MeshV2DataTransport::Udp || !s.relayAddressKnown)
        return Outbound::HandOver;
    return Outbound::Relay;
}

MeshFastPath::OutboundDecision MeshFastPath::outbound(const Snapshot& s, const std::uint8_t* packet,
                                                      std::size_t size, std::int64_t nowSteady)
{
    OutboundDecision decision;
    // Tested before the drop rules, so at this verbosity even a packet that would be dropped
    // silently goes to the agent's thread.
    if (s.verbosity >= 3)
        return decision;
    // The adapter packet path.
    if (s.transitionInProgress || !s.filter.passes(packet, size)) {
        decision.action = Outbound::DropSilent;
        return decision;
    }
    if (s.forwardMode != 0)
        return decision;
    if (!s.controlConnected && !s.offlineMeshActive) {
        decision.action = Outbound::DropSilent;
        return decision;
    }
    // The data path: below verbosity 3 a packet it cannot attribute ends
    // without a line.
    if (s.localClientId.isEmpty()) {
        decision.action = Outbound::DropSilent;
        return decision;
    }
    // The low four bits of the first byte count 32-bit words: 0x45 is version 4 with 5 * 4 = 20
    // header bytes. A header below 20 bytes or longer than the packet is handed over, and the
    // destination at offset 16 is read only after this.
    if (size < 20 || (packet[0] >> 4) != 4 || std::size_t(packet[0] & 0x0F) * 4 < 20
        || std::size_t(packet[0] & 0x0F) * 4 > size)
        return decision;
    const std::uint32_t destination = static_cast<std::uint32_t>(readBig(packet + 16, 4));
    const RyString* owner = s.peerIndex.peerFor(destination);
    if (owner == nullptr) {
        decision.action = Outbound::DropSilent;
        return decision;
    }
    const Snapshot::Peer* peer = s.peer(owner->view());
    if (peer == nullptr || !peer->usable || peer->session == nullptr || peer->session->crypto->retired())
        return decision;
    const Snapshot::Session& session = *peer->session;
    // Set before the transport is known, so a hand-over decided below still carries the session.
    decision.session = &session;
    const Outbound transport = transportFor(s, session);
    if (transport == Outbound::HandOver)
        return decision;
    // A running handshake holds back RekeyDue until it counts as stale, so packets meanwhile keep
    // flowing on the current session.
    const bool due = isMeshRekeyDue(true, session.handshakePending, session.crypto->nextSendCounter(),
                                    session.establishedSteady, nowSteady, s.rekeyIntervalSeconds,
                                    s.rekeyPacketLimit)
                     && (!session.rekeyRunning || isMeshHandshakeStale(true, false, session.rekeyStartedSteady, nowSteady));
    decision.action = due ? Outbound::RekeyDue : transport;
    // Without a due rekey, both fields hold the same transport.
    decision.otherwise = transport;
    return decision;
}

MeshFastPath::InboundDecision MeshFastPath::inbound(const Snapshot& s, InboundSource from,
                                                    const std::uint8_t* datagram, std::size_t size,
                                                    std::uint32_t sourceAddress, std::uint16_t sourcePort)
{
    InboundDecision decision;
    // The sender is compared before any byte is parsed; while the relay's address is unknown,
    // every datagram on the relay socket is Foreign.
    if (from == InboundSource::Relay
        && (!s.relayAddressKnown || sourceAddress != s.relayAddress || sourcePort != s.relayPort)) {
        decision.action = Inbound::Foreign;
        return decision;
    }
    if (s.verbosity >= 3 || parseFrame(datagram, size, decision.frame) != FrameParse::Frame)
        return decision;
    const FrameView& frame = decision.frame;
    if (frame.target != s.localClientId.view()) {
        decision.action = Inbound::NotForUs;
        return decision;
    }
    const Snapshot::Session* session = s.sessionById(frame.sessionId);
    // The session id alone is not enough: the frame's source must also be that session's peer, and
    // retired keys are left to the agent's thread.
    if (session == nullptr || session->peer.view() != frame.source || session->crypto->retired())
        return decision;
    // Applies only to offline sessions whose endpoint is known; for others the sender's address is
    // not compared here.
    if (from == InboundSource::Offline && session->offlineTransport && session->offlineEndpointKnown
        && (!session->offlineHostExact || session->offlineHostAddress != sourceAddress
            || session->offlinePort != sourcePort))
        return decision;
    // Only Replay and Open carry a session; every earlier return leaves it null.
    decision.session = session;
    decision.action = session->crypto->counterAcceptable(frame.counter) ? Inbound::Open : Inbound::Replay;
    return decision;
}

// Expects the decrypted packet, since the verdict weighs its contents against the local rules and
// those of the session's peer.
MeshFastRouteAuthority::Verdict MeshFastPath::authorize(const Snapshot& s, const Snapshot::Session& session,
                                                        const std::uint8_t* packet, std::size_t size)
{
    // A session enters the snapshot only with its directory entry.
    const Snapshot::Peer* peer = s.peer(session.peer.view());
    if (peer == nullptr)
        return MeshFastRouteAuthority::Verdict::PeerAddressMissing;
    return s.localAuthority.authorize(packet, size, peer->authority);
}
