/*
 * Checks how the device base class behaves when nothing is overridden, and that closing or
 * destroying a device gives up both its descriptor and its watch. The watch tests register an
 * eventfd with the dispatcher of an application built in the test, then hand the descriptor and
 * the watch id to a file device that was not opened. The result is read from outside the device:
 * the kernel no longer knows the descriptor and the dispatcher's watch count has dropped. The
 * application has to exist first, because the watch is registered through it.
 */
#include "core/io/RyFile.h"
#include "core/io/RyIODevice.h"

#include "core/platform/thread/WaitHandle.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyIoDispatcher.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace {

// A file device that watches a handle the way sockets and the adapter do.
class WatchingFile : public RyFile {
public:
    WatchingFile() : RyFile(RyString("unused")) {}
    void adopt(int handle, std::uint64_t watchId)
    {
        // Plain assignment that releases nothing held before, so adopt one handle per device. From
        // here on close() or the destructor ends both.
        changeNotificationHandle_ = handle;
        watchId_ = watchId;
    }
    int handle() const { return changeNotificationHandle_; }
    std::uint64_t watchId() const { return watchId_; }
};

// A device overriding only the text write receives byte writes as text.
class TextOnlyDevice : public RyIODevice {
public:
    using RyIODevice::write;
    bool write(const RyString& text) override
    {
        received = text;
        return true;
    }
    RyString received;
};

bool isOpenDescriptor(int fd)
{
    // F_GETFD fails with EBADF for a number that is not open. errno is looked at only after a -1,
    // so an old value in it does no harm.
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

}  // namespace

TEST(RyIODeviceTest, BaseOperations)
{
    RyIODevice device;
    EXPECT_FALSE(device.open());
    EXPECT_FALSE(device.isOpen());
    EXPECT_EQ(device.read(10), "");
    EXPECT_FALSE(device.write(RyString("x")));
    EXPECT_FALSE(device.write(RyByteArray("x", 1)));
    device.close();
    EXPECT_TRUE(device.path().isEmpty());

    TextOnlyDevice text;
    RyIODevice& base = text;
    EXPECT_TRUE(base.write(RyByteArray("a\0b", 3)));
    // The explicit length keeps the NUL: three bytes must arrive, where a C string would end after
    // "a".
    EXPECT_EQ(text.received, RyString::fromBytes("a\0b", 3));
    EXPECT_TRUE(base.write(RyByteArray()));
    EXPECT_EQ(text.received, "");
}

TEST(RyIODeviceTest, CloseReleasesTheWatchAndTheHandle)
{
    RyCoreApplication app;
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(event, 0);
    const std::uint64_t id =
        app.ioDispatcher().watchHandle(ry::plat::WaitHandle::consumableEvent(event), {}, [] {});
    ASSERT_NE(id, 0u);
    ASSERT_EQ(app.ioDispatcher().watchCount(), 1u);

    WatchingFile device;
    device.adopt(event, id);
    device.close();
    EXPECT_EQ(device.watchId(), 0u);
    EXPECT_EQ(device.handle(), -1);
    EXPECT_FALSE(isOpenDescriptor(event));
    EXPECT_EQ(app.ioDispatcher().watchCount(), 0u);
}

TEST(RyIODeviceTest, DestructorReleasesTheWatchAndTheHandle)
{
    RyCoreApplication app;
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(event, 0);
    const std::uint64_t id =
        app.ioDispatcher().watchHandle(ry::plat::WaitHandle::consumableEvent(event), {}, [] {});
    ASSERT_NE(id, 0u);
    {
        WatchingFile device;
        device.adopt(event, id);
    }
    EXPECT_FALSE(isOpenDescriptor(event));
    EXPECT_EQ(app.ioDispatcher().watchCount(), 0u);
}

TEST(RyIODeviceTest, WithoutAnApplicationTheIdIsDropped)
{
    RyCoreApplication app;
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(event, 0);
    const std::uint64_t id =
        app.ioDispatcher().watchHandle(ry::plat::WaitHandle::consumableEvent(event), {}, [] {});
    ASSERT_NE(id, 0u);

    // Neither 0 nor changed by a failed ASSERT in the thread, which leaves only the lambda, so
    // such a failure also shows after the join.
    std::uint64_t after = 99;
    std::thread other([&] {
        ASSERT_EQ(RyCoreApplication::instance(), nullptr);
        WatchingFile device;
        // The -1 keeps this device from closing the event, which the main thread still owns.
        device.adopt(-1, id);
        device.stopWatching();
        after = device.watchId();
    });
    other.join();
    EXPECT_EQ(after, 0u);
    // The watch belonged to another thread's application and is left alone.
    EXPECT_EQ(app.ioDispatcher().watchCount(), 1u);
    app.ioDispatcher().unwatchHandle(id);
    ::close(event);
}
