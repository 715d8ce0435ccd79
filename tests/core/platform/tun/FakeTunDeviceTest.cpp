// The test TUN's queues: each attached queue is a packet pair of its own, so
// a test chooses the queue a packet arrives on and sees where a write went,
// and the script's refusals come as the kernel's numbers.
#include "core/platform/fake/tun/FakeTunDevice.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace fake_tun_device_test {

using namespace ry::plat::tun;

std::string readFrom(TunDevice& device)
{
    char buffer[256];
    TunVnetHeader header;
    const IoResult r = device.readWithHeader(header, buffer, sizeof buffer);
    return r.status == IoStatus::Done ? std::string(buffer, r.bytes) : std::string();
}

TEST(FakeTunDeviceTest, AttachedQueuesCarryTheirOwnPacketsAndCloseAlone)
{
    FakeTunFactory factory;
    std::unique_ptr<TunDevice> first = factory.make();
    ASSERT_EQ(first->open("fakemq0", TunOpenMode::Offload).mode, TunOpenMode::Offload);
    std::shared_ptr<FakeTunState> root = factory.last();
    std::vector<std::unique_ptr<TunDevice>> queues;
    for (int i = 0; i < 2; ++i) {
        AttachResult attached = first->attachQueue();
        ASSERT_TRUE(attached.ok()) << attached.error;
        EXPECT_EQ(attached.device->interfaceName(), "fakemq0");
        EXPECT_EQ(attached.device->offloads(), first->offloads());
        queues.push_back(std::move(attached.device));
    }
    const std::vector<std::shared_ptr<FakeTunState>> attached = root->attachedQueues();
    ASSERT_EQ(attached.size(), 2u);
    EXPECT_EQ(root->openAttachedQueues(), 2u);

    // Sent to the second attached queue: read there and nowhere else.
    ASSERT_TRUE(attached[1]->sendToDeviceWithHeader(TunVnetHeader{}, "to queue 2"));
    EXPECT_EQ(readFrom(*first), "");
    EXPECT_EQ(readFrom(*queues[0]), "");
    EXPECT_EQ(readFrom(*queues[1]), "to queue 2");

    // Written on the first attached queue: only its peer has it.
    const std::string packet = "from queue 1";
    ASSERT_EQ(queues[0]->write(packet.data(), packet.size()).status, IoStatus::Done);
    EXPECT_TRUE(root->drainPeer().empty());
    EXPECT_EQ(attached[0]->drainPeer(), std::vector<std::string>{std::string(TunVnetHeader::kSize, '\0') + packet});
    EXPECT_TRUE(attached[1]->drainPeer().empty());

    // Closing one queue leaves the others.
    queues[0]->close();
    EXPECT_EQ(attached[0]->drainPeer(), std::vector<std::string>{FakeTunState::kCloseMark});
    EXPECT_EQ(root->openAttachedQueues(), 1u);
    EXPECT_GE(first->descriptor(), 0);
    EXPECT_GE(queues[1]->descriptor(), 0);
}

TEST(FakeTunDeviceTest, RefusedAttaches)
{
    struct Case {
        const char* label;
        TunOpenMode mode;
        bool closeFirst;
        std::size_t maxQueues;
        int attachErrno;
        std::size_t granted;  // attaches that succeed before the refusal
        int error;
    };
    const std::vector<Case> cases = {
        {"plain mode: one queue", TunOpenMode::Plain, false, 256, 0, 0, 50},
        {"closed device", TunOpenMode::Offload, true, 256, 0, 0, 6},
        {"queue limit", TunOpenMode::Offload, false, 3, 0, 2, 87},
        {"scripted failure", TunOpenMode::Offload, false, 256, EBUSY, 0, 170},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeTunFactory factory;
        factory.script.maxQueues = c.maxQueues;
        factory.script.attachErrno = c.attachErrno;
        std::unique_ptr<TunDevice> first = factory.make();
        ASSERT_TRUE(first->open("fakemq1", c.mode).ok());
        if (c.closeFirst)
            first->close();
        std::vector<std::unique_ptr<TunDevice>> queues;
        for (std::size_t i = 0; i < c.granted; ++i) {
            AttachResult attached = first->attachQueue();
            ASSERT_TRUE(attached.ok()) << attached.error;
            queues.push_back(std::move(attached.device));
        }
        const AttachResult refused = first->attachQueue();
        EXPECT_FALSE(refused.ok());
        EXPECT_EQ(refused.error, c.error);
        EXPECT_EQ(factory.last()->openAttachedQueues(), c.granted);
    }
}

}  // namespace fake_tun_device_test
