/*
 * Gives device subclasses inert defaults to override and does one real job, releasing the
 * dispatcher watch and the descriptor, which the destructor and closeDevice_ both reach through
 * stopWatching.
 */
#include "core/io/RyIODevice.h"

#include "core/platform/handle/UniqueFd.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyIoDispatcher.h"

RyIODevice::RyIODevice(RyObject* parent) : RyObject(parent) {}

RyIODevice::~RyIODevice()
{
    stopWatching();
}

void RyIODevice::stopWatching()
{
    // Each resource is reset to its "none" value once released, so closeDevice_ followed by the
    // destructor releases nothing twice.
    if (watchId_ != 0) {
        if (RyCoreApplication* app = RyCoreApplication::instance())
            app->ioDispatcher().unwatchHandle(watchId_);
        watchId_ = 0;
    }
    if (changeNotificationHandle_ != -1) {
        ry::plat::UniqueFd closing(changeNotificationHandle_);
        changeNotificationHandle_ = -1;
    }
}

bool RyIODevice::open()
{
    return false;
}

void RyIODevice::close() {}

RyString RyIODevice::read(std::int64_t)
{
    return RyString();
}

bool RyIODevice::write(const RyByteArray& bytes)
{
    return write(RyString(bytes));
}

bool RyIODevice::write(const RyString&)
{
    return false;
}

bool RyIODevice::isOpen() const
{
    return false;
}

void RyIODevice::closeDevice_()
{
    stateFlag_ = false;
    stopWatching();
}
