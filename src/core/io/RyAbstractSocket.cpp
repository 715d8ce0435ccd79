/*
 * Supplies the shared defaults of stream sockets and turns each signal method into an emission by
 * name and key. Nothing here changes state_, so isOpen() follows whatever the derived socket
 * stores in it.
 */
#include "core/io/RyAbstractSocket.h"

RyAbstractSocket::RyAbstractSocket(RyObject* parent) : RyIODevice(parent) {}

RyAbstractSocket::~RyAbstractSocket() = default;

bool RyAbstractSocket::isOpen() const
{
    return state_ == ConnectedState;
}

bool RyAbstractSocket::atEof() const
{
    return false;
}

bool RyAbstractSocket::hasPendingWrite() const
{
    return false;
}

void RyAbstractSocket::connected()
{
    emitSignalByNameAndKey("connected", RySignalKey::of(&RyAbstractSocket::connected));
}

void RyAbstractSocket::disconnected()
{
    emitSignalByNameAndKey("disconnected", RySignalKey::of(&RyAbstractSocket::disconnected));
}

void RyAbstractSocket::readyRead()
{
    emitSignalByNameAndKey("readyRead", RySignalKey::of(&RyAbstractSocket::readyRead));
}

void RyAbstractSocket::writeFinished()
{
    emitSignalByNameAndKey("writeFinished", RySignalKey::of(&RyAbstractSocket::writeFinished));
}

void RyAbstractSocket::errorOccurred(int code)
{
    // The code travels as the signal's argument, so handlers receive it along with the
    // notification.
    emitSignalByNameAndKey("errorOccurred", RySignalKey::of(&RyAbstractSocket::errorOccurred), code);
}
