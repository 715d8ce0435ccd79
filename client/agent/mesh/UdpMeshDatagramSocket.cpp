/*
 * Keeps at most one UDP socket and replaces it at each connect or bind. The limits and the
 * ready-read handler live in this object, not in the socket, so create_ can apply them to every
 * new one. An open that fails goes through keepError_, which drops the socket but saves its error.
 * The error getters ask the socket while there is one and use the saved values otherwise.
 */
#include "client/agent/mesh/UdpMeshDatagramSocket.h"

#include "core/io/RyUdpSocket.h"

UdpMeshDatagramSocket::UdpMeshDatagramSocket() = default;

UdpMeshDatagramSocket::~UdpMeshDatagramSocket() = default;

bool UdpMeshDatagramSocket::isOpen() const
{
    return socket_ && socket_->isOpen();
}

void UdpMeshDatagramSocket::close()
{
    // The limits, handler and saved error stay as they are, so a later open reuses them; a second
    // close does nothing.
    if (!socket_)
        return;
    socket_->close();
    socket_.reset();
}

void UdpMeshDatagramSocket::configure(int maxDatagramSize, int maxPendingDatagrams, int receiveBufferBytes)
{
    // Stored even with no socket, because create_ reads these fields; a live socket also gets them
    // at once.
    maxDatagramSize_ = maxDatagramSize;
    maxPending_ = maxPendingDatagrams;
    receiveBuffer_ = receiveBufferBytes;
    if (socket_) {
        socket_->setMaxDatagramSize(maxDatagramSize_);
        socket_->setMaxPendingDatagrams(maxPending_);
        socket_->setReceiveBufferSize(receiveBuffer_);
    }
}

void UdpMeshDatagramSocket::create_()
{
    // A connect after a bind therefore gives up the bound port before the new socket exists.
    close();
    socket_ = std::make_unique<RyUdpSocket>();
    socket_->setMaxDatagramSize(maxDatagramSize_);
    socket_->setMaxPendingDatagrams(maxPending_);
    socket_->setReceiveBufferSize(receiveBuffer_);
    // handler_ is looked up at each signal, so a handler set after the socket was opened still
    // takes effect.
    RyObject::connectLambda(socket_.get(), &RyUdpSocket::readyRead, [this] {
        if (handler_)
            handler_();
    });
}

bool UdpMeshDatagramSocket::keepError_()
{
    // Both values must be copied before the reset, which destroys their source. The result is
    // false in every case, so an open can return this call directly.
    lastError_ = socket_->errorString();
    lastSystemError_ = socket_->lastSystemError();
    socket_.reset();
    return false;
}

bool UdpMeshDatagramSocket::connectToHost(const RyString& host, std::uint16_t port)
{
    create_();
    if (socket_->connectToHost(host, port)) {
        // The buffer size is applied to the handle only once it exists.
        socket_->setReceiveBufferSize(receiveBuffer_);
        return true;
    }
    return keepError_();
}

bool UdpMeshDatagramSocket::bind(std::uint16_t port, int flags)
{
    create_();
    if (socket_->bind(port, flags)) {
        socket_->setReceiveBufferSize(receiveBuffer_);
        return true;
    }
    return keepError_();
}

bool UdpMeshDatagramSocket::joinGroup(const RyString& group)
{
    if (!socket_) {
        // There is no socket to ask, so the error is written here; the 0 replaces a system code
        // left by an earlier failed open.
        lastError_ = "Socket is not bound";
        lastSystemError_ = 0;
        return false;
    }
    return socket_->joinMulticastGroup(group);
}

bool UdpMeshDatagramSocket::leaveGroup(const RyString& group)
{
    return socket_ && socket_->leaveMulticastGroup(group);
}

bool UdpMeshDatagramSocket::writeDatagram(const RyByteArray& datagram, const RyString& host, std::uint16_t port)
{
    if (!socket_) {
        lastError_ = "Socket is not bound";
        lastSystemError_ = 0;
        return false;
    }
    return socket_->writeDatagram(datagram.data(), static_cast<std::int64_t>(datagram.size()), host, port) >= 0;
}

bool UdpMeshDatagramSocket::writeToRemote(const RyByteArray& datagram)
{
    if (!socket_) {
        lastError_ = "No remote host set";
        lastSystemError_ = 0;
        return false;
    }
    // Only the full length counts as sent: 1200 for a 1200-byte datagram, 0 for an empty one.
    if (socket_->writeToRemote(datagram) == static_cast<std::int64_t>(datagram.size()))
        return true;
    lastError_ = socket_->errorString();
    lastSystemError_ = socket_->lastSystemError();
    return false;
}

bool UdpMeshDatagramSocket::hasPendingDatagrams() const
{
    if (!socket_)
        return false;
    // The mesh's readers ask for more only once they have handled what they
    // read, so a leased socket's borrower can wait for its hand-overs.
    socket_->markHandled();
    return socket_->hasPendingDatagrams();
}

RyByteArray UdpMeshDatagramSocket::readDatagram(RyString* host, std::uint16_t* port)
{
    if (!socket_)
        return {};
    return socket_->readDatagram(host, port);
}

RyString UdpMeshDatagramSocket::errorString() const
{
    return socket_ ? socket_->errorString() : lastError_;
}

int UdpMeshDatagramSocket::lastSystemError() const
{
    return socket_ ? socket_->lastSystemError() : lastSystemError_;
}

std::uint16_t UdpMeshDatagramSocket::localPort() const
{
    return socket_ ? socket_->localPort() : 0;
}
