// MeshDataPlaneThreads::Devices: what the packet threads borrow of the
// adapter and the two sockets (the leases, their receive state and buffers),
// set by attach() on the agent's thread under the device lock and used by
// each worker's batches under it, shared.
#pragma once

#include "client/agent/mesh/MeshDataPlaneThreads.h"
#include "core/io/RyTun.h"
#include "core/io/RyTunCoalescer.h"
#include "core/io/RyTunLease.h"
#include "core/io/RyUdpSocketLease.h"
#include "core/platform/sock/DatagramBatch.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct MeshDataPlaneThreads::Devices {
    // One adapter read: the largest packet the adapter hands up.
    static constexpr std::size_t kTunReadCapacity = RyTun::kMaxPacketSize;
    // One receive slot: a whole GRO run of datagrams.
    static constexpr std::size_t kSocketSlotCapacity = 65536;

    struct Socket {
        RyUdpSocket* socket = nullptr;
        std::unique_ptr<RyUdpSocketLease> lease;
        bool groAsked = false;  // its worker's
        // Cleared when a segmented send was refused for good (a kernel or
        // route without it), or set so when the plane runs without
        // offloads: runs then go by sendmmsg. Set again for a new socket.
        std::atomic<bool> segmentation{true};
        ry::plat::sock::DatagramBatch batch{kSocketSlots, kSocketSlotCapacity};
        // A receive not yet gone through: its worker stopped at datagram
        // `keptSegment` of slot `keptSlot` when the socket's queue had no
        // room for more hand-overs, and goes on from there before it takes
        // anything from the kernel again.
        bool kept = false;
        std::size_t keptSlot = 0;
        std::size_t keptSegment = 0;
        RyTunCoalescer coalescer;
        // Frames this worker handed to the agent's thread, by session: the
        // queue number of the last one, so a later frame of that session
        // that the worker would take itself waits until the agent's drain
        // has handled them (else its counter could enter the window first,
        // and theirs be refused as too old). `fenceWait`: the number a
        // kept receive waits for. The worker's own; cleared with the socket.
        std::unordered_map<std::string, std::uint64_t> fences;
        std::uint64_t fenceMax = 0;
        std::uint64_t fenceWait = 0;

        void clearFences()
        {
            fences.clear();
            fenceMax = 0;
            fenceWait = 0;
        }
    };

    // An attached adapter queue (W > 1) and what its reader needs.
    struct Queue {
        std::unique_ptr<RyTunLease> lease;
        std::atomic<bool> failed{false};
        std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(kTunReadCapacity);
    };

    RyTun* tun = nullptr;
    std::unique_ptr<RyTunLease> tunLease;
    // Queues 1, 2, ... of the adapter, lent with the first.
    std::vector<std::unique_ptr<Queue>> queues;
    // The adapter worker's reads failed (the interface went away): it stops
    // reading until the next attach gives the read side back.
    std::atomic<bool> tunFailed{false};
    std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(kTunReadCapacity);
    Socket relay;
    Socket lan;

    Socket& socket(Worker worker) { return worker == Worker::Lan ? lan : relay; }
    Queue* queue(std::size_t index) { return index >= 1 && index <= queues.size() ? queues[index - 1].get() : nullptr; }
};
