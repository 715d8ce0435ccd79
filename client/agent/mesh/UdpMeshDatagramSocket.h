// UdpMeshDatagramSocket: MeshDatagramSocket over one RyUdpSocket, created
// at each connect or bind and destroyed at close, so a closed relay holds no
// descriptor. The ready-read handler is called from the socket's "readyRead".
// Agent thread only.
#pragma once

#include "client/agent/mesh/MeshDatagramSocket.h"

#include <memory>

class RyUdpSocket;

class UdpMeshDatagramSocket : public MeshDatagramSocket {
public:
    UdpMeshDatagramSocket();
    ~UdpMeshDatagramSocket() override;

    bool isOpen() const override;
    void close() override;
    void configure(int maxDatagramSize, int maxPendingDatagrams, int receiveBufferBytes) override;
    bool connectToHost(const RyString& host, std::uint16_t port) override;
    bool writeToRemote(const RyByteArray& datagram) override;
    bool bind(std::uint16_t port, int flags) override;
    bool joinGroup(const RyString& group) override;
    bool leaveGroup(const RyString& group) override;
    bool writeDatagram(const RyByteArray& datagram, const RyString& host, std::uint16_t port) override;
    bool hasPendingDatagrams() const override;
    RyByteArray readDatagram(RyString* host, std::uint16_t* port) override;
    RyString errorString() const override;
    int lastSystemError() const override;
    std::uint16_t localPort() const override;
    RyUdpSocket* leasableSocket() override { return socket_.get(); }
    void setReadyReadHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

private:
    void create_();
    bool keepError_();

    std::unique_ptr<RyUdpSocket> socket_;
    std::function<void()> handler_;
    int maxDatagramSize_ = 65536;
    int maxPending_ = 512;
    int receiveBuffer_ = 1048576;
    RyString lastError_;
    int lastSystemError_ = 0;
};
