// MeshDataPlaneThreads::BatchIo: the devices of one batch: the socket
// leases' batches it holds and the adapter. Frames are kept and sent
// together at flush (or when the batch keeps kMaxKept): a run of equal-sized
// frames to one address as one segmented send, the rest by sendmmsg; each
// frame's outcome goes back to the plane. Lives for one batch on one
// worker's thread.
#pragma once

#include "client/agent/mesh/MeshDataPlaneDevices.h"
#include "client/agent/mesh/MeshDataPlaneThreads.h"
#include "core/io/RyUdpSocketLease.h"
#include "core/platform/sock/DatagramBatch.h"
#include "core/platform/sock/Socket.h"
#include "core/platform/tun/TunDevice.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class RyTunCoalescer;

class MeshDataPlaneThreads::BatchIo final : public MeshDataPlaneIo {
public:
    static constexpr std::size_t kMaxKept = ry::plat::sock::kMaxSegments;

    BatchIo(MeshDataPlane& plane, Worker worker, Devices& devices, const RyUdpSocketLease::Batch* relay,
            const RyUdpSocketLease::Batch* lan, bool adapterLent, RyTunCoalescer* coalescer,
            const MeshDataPlaneSnapshot* snapshot);
    ~BatchIo() override { flush(); }
    BatchIo(const BatchIo&) = delete;
    BatchIo& operator=(const BatchIo&) = delete;

    bool canSend(bool relay) const override;
    std::uint8_t* frameRoom(std::size_t size) override;
    FrameSend sendFrame(const SendTicket& ticket, const std::uint8_t* frame, std::size_t size, int& error,
                        RyString& errorText) override;
    int sendToRelay(const std::uint8_t* frame, std::size_t size, RyString& errorText) override;
    int sendToEndpoint(const std::uint8_t* frame, std::size_t size, std::uint32_t address, std::uint16_t port,
                       RyString& errorText) override;
    bool writeToAdapter(const std::uint8_t* packet, std::size_t size) override;
    void handOverPacket(const std::uint8_t* packet, std::size_t size) override;
    void handOverDatagram(MeshFastPath::InboundSource from, const std::uint8_t* datagram, std::size_t size,
                          std::uint32_t address, std::uint16_t port) override;
    bool handOversHandled(MeshFastPath::InboundSource from, std::string_view sessionId) override;
    void flushPending() override { flush(); }

    // What the batch kept goes out, and what it coalesced to the adapter.
    void flush();

private:
    struct Kept {
        SendTicket ticket;
        std::size_t frameAt = 0;
        std::size_t frameSize = 0;

        ry::plat::sock::SocketAddress to;
    };

    // This batch is the socket's own worker's (only it keeps its fences).
    bool ownsSocket_(MeshFastPath::InboundSource from) const noexcept;
    // Through the queue the packet's flow maps to, so the kernel keeps the
    // flow's answers on the queue that reads them.
    bool write_(const ry::plat::tun::TunVnetHeader& header, const std::uint8_t* packet, std::size_t size);
    static void waitWritable_(const ry::plat::sock::Socket& socket);
    static int sendOne_(const ry::plat::sock::Socket& socket, const std::uint8_t* frame, std::size_t size,
                        const ry::plat::sock::SocketAddress& to, RyString& errorText);
    // A room frameRoom lent that no frame took.
    void dropRoom_();
    void report_(std::size_t index, int socketError);
    // One run [first, end) of frames to one address on one socket.
    void sendRun_(const ry::plat::sock::Socket& socket, Devices::Socket& slot, std::size_t first, std::size_t end);
    void flushSends_();

    MeshDataPlane& plane_;
    Worker worker_;
    Devices& devices_;
    const RyUdpSocketLease::Batch* relay_;
    const RyUdpSocketLease::Batch* lan_;
    bool adapterLent_;
    RyTunCoalescer* coalescer_;
    std::size_t queues_;
    ry::plat::sock::SocketAddress relayTo_;
    bool relayKnown_ = false;
    std::vector<Kept> kept_;
    std::vector<std::uint8_t> frames_;
    // frameRoom's room: frames_ from roomAt_ on, until a frame takes it.
    bool room_ = false;
    std::size_t roomAt_ = 0;
    std::vector<ry::plat::sock::OutgoingDatagram> outgoing_;
};
