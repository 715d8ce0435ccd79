// MeshFastPath: the per-packet decisions of the mesh data plane's threads,
// as pure functions over a MeshDataPlaneSnapshot. Each answers what the
// agent's one-thread path (the adapter packet path, then the Mesh V2 data
// path) would do with the packet or frame, or that the agent's thread must
// run it because it is not steady state.
//
// Outbound, for one whole packet read from the adapter:
//   DropSilent     the one-thread path drops it without a line at the
//                  snapshot's verbosity (in transition, refused by a filter,
//                  no channel and no offline mesh, no client id, no owner);
//   HandOver       the agent's thread runs it: verbosity 3 or more, log-only
//                  forward mode, not IPv4, an unusable peer, no established
//                  session, a transport that is not the relay or the local
//                  network, anything that would fail the send or change
//                  session state;
//   RekeyDue       established, but the rekey rule says a new handshake is
//                  due (and none runs, or the running one is stale): the
//                  caller hands one packet per steady second over and
//                  sends the others as Relay or OfflineDirect say in
//                  `otherwise`;
//   Relay          seal on the session and send to the relay;
//   OfflineDirect  seal and send to the session's endpoint on the local
//                  network socket.
//
// Inbound, for one datagram from the relay socket or the offline socket:
//   Foreign   (relay only) not from the relay's address and port: counted
//             and its line posted, as the relay drops it;
//   HandOver  not a data frame this path may take (a bind answer, JSON,
//             undecodable bytes, identifiers that are not plain printable
//             text, verbosity 3 or more, an id that is not a current
//             established session of the frame's source, an offline frame
//             from another endpoint than its session's): the datagram goes
//             to the agent's queue;
//   NotForUs  a frame for another device: dropped, no line;
//   Replay    refused by the window read-only: the replay line;
//   Open      to be opened with the session's receive context into the
//             adapter buffer, then committed; `frame` locates its parts.
// After the open and the commit, authorize() gives the route authority's
// verdict, and adapterWritable() whether the packet is written.
//
// Frames are read in place with 64-bit length arithmetic and accepted
// exactly when decodeMeshV2DataFrame would decode them; identifiers are
// taken only when every byte is printable ASCII without blanks (so trimming
// is the identity and byte equality is the agent's text equality), anything
// else is handed over.
//
// Stateless: any thread, over a snapshot the caller holds.
#pragma once

#include "client/agent/mesh/MeshDataPlaneSnapshot.h"
#include "client/agent/mesh/MeshFastRouteAuthority.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

class MeshFastPath {
public:
    enum class Outbound : std::uint8_t { DropSilent, HandOver, RekeyDue, Relay, OfflineDirect };
    struct OutboundDecision {
        Outbound action = Outbound::HandOver;
        // RekeyDue: what the packet does when it is not handed over.
        Outbound otherwise = Outbound::HandOver;
        const MeshDataPlaneSnapshot::Session* session = nullptr;
    };

    enum class InboundSource : std::uint8_t { Relay, Offline };
    enum class Inbound : std::uint8_t { Foreign, HandOver, NotForUs, Replay, Open };

    // Where a frame's parts lie inside the datagram.
    struct FrameView {
        std::string_view source;
        std::string_view target;
        std::string_view sessionId;
        std::uint64_t counter = 0;
        std::size_t associatedSize = 0;  // header and identifiers, from offset 0
        const std::uint8_t* ciphertext = nullptr;
        std::size_t ciphertextSize = 0;  // tag included
    };

    struct InboundDecision {
        Inbound action = Inbound::HandOver;
        const MeshDataPlaneSnapshot::Session* session = nullptr;
        FrameView frame;
    };

    enum class FrameParse : std::uint8_t { NotFrame, NotPlain, Frame };

    static OutboundDecision outbound(const MeshDataPlaneSnapshot& snapshot, const std::uint8_t* packet,
                                     std::size_t size, std::int64_t nowSteady);

    // `sourceAddress` and `sourcePort`: the datagram's sender.
    static InboundDecision inbound(const MeshDataPlaneSnapshot& snapshot, InboundSource from,
                                   const std::uint8_t* datagram, std::size_t size, std::uint32_t sourceAddress,
                                   std::uint16_t sourcePort);

    // The route authority for a decrypted packet of `peer`'s session.
    static MeshFastRouteAuthority::Verdict authorize(const MeshDataPlaneSnapshot& snapshot,
                                                     const MeshDataPlaneSnapshot::Session& session,
                                                     const std::uint8_t* packet, std::size_t size);

    // The adapter is open and not in a transition.
    static bool adapterWritable(const MeshDataPlaneSnapshot& snapshot) noexcept
    {
        return snapshot.adapterOpen && !snapshot.transitionInProgress;
    }

    // The frame read in place. Frame exactly when decodeMeshV2DataFrame
    // accepts the bytes and every identifier is plain printable text; with
    // such identifiers NotFrame exactly when it refuses them; NotPlain when
    // the structure holds but an identifier is not plain text (whether it is
    // blank is then the agent's decoder's to say).
    static FrameParse parseFrame(const std::uint8_t* bytes, std::size_t size, FrameView& frame);

private:
    static Outbound transportFor(const MeshDataPlaneSnapshot& snapshot, const MeshDataPlaneSnapshot::Session& session);
};
