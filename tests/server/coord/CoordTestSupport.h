// Small builders for the coordination tests: a user, a workspace, a hotspot
// and devices written straight into a store, with fixed ids and times.
#pragma once

#include "server/coord/store/CoordStore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace coordtest {

constexpr std::int64_t kT0 = 1778312125123;  // 2026-05-09T07:35:25.123Z
constexpr std::int64_t kHour = 3600 * 1000;
constexpr std::int64_t kDay = 24 * kHour;
// An scrypt text no password matches; the store keeps it as it is.
constexpr const char* kSomeHash = "scrypt$32768$8$1$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// What one run of a command-line program gave: its exit code and both output
// streams.
// A scrypt cost for suites that sign in many times: the same code path at a
// thirty-second of the service's work (PasswordHasherTest and the program
// suites keep the service's own cost).
inline constexpr std::uint64_t kTestPasswordCostN = 1024;

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
};

inline UserRecord addUser(CoordStore& store, const std::string& id, const std::string& email,
    const std::string& hash = kSomeHash)
{
    UserRecord user;
    user.id = id;
    user.email = email;
    user.passwordHash = hash;
    user.createdAtMs = kT0;
    CoordResult<UserRecord> created = store.createUser(user);
    EXPECT_TRUE(created.ok()) << created.message;
    return created.value;
}

inline WorkspaceRecord addWorkspace(CoordStore& store, const std::string& id, const std::string& ownerId)
{
    WorkspaceRecord workspace{id, "Workspace " + id, ownerId, kT0};
    CoordResult<WorkspaceRecord> created = store.createWorkspace(workspace);
    EXPECT_TRUE(created.ok()) << created.message;
    return created.value;
}

inline HotspotRecord addHotspot(CoordStore& store, const std::string& id, const std::string& workspaceId,
    const std::string& subnet = "", int prefix = 24, bool autoVerify = false)
{
    HotspotRecord hotspot;
    hotspot.id = id;
    hotspot.workspaceId = workspaceId;
    hotspot.name = "Hotspot " + id;
    hotspot.subnet = subnet;
    hotspot.prefix = prefix;
    hotspot.autoVerify = autoVerify;
    hotspot.instance = "default";
    hotspot.createdAtMs = kT0;
    CoordResult<HotspotRecord> created = store.createHotspot(hotspot, "10.77.0.0/16");
    EXPECT_TRUE(created.ok()) << created.message;
    return created.value;
}

inline DeviceRecord addDevice(CoordStore& store, const std::string& id, const std::string& ownerId,
    const std::string& workspaceId)
{
    DeviceRecord device;
    device.id = id;
    device.ownerUserId = ownerId;
    device.workspaceId = workspaceId;
    device.machineName = "machine-" + id;
    CoordResult<DeviceRecord> created = store.createDevice(device, kT0);
    EXPECT_TRUE(created.ok()) << created.message;
    return created.value;
}

// Every byte of a file, empty when it is missing.
inline std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace coordtest

#include "server/coord/CoordClock.h"

#include <atomic>

namespace coordtest {

// A clock the test moves by hand.
class FakeClock : public CoordClock {
public:
    explicit FakeClock(std::int64_t start = kT0) : now_(start) {}
    std::int64_t nowMs() const override { return now_.load(); }
    void set(std::int64_t ms) { now_.store(ms); }
    void advance(std::int64_t ms) { now_.fetch_add(ms); }

private:
    std::atomic<std::int64_t> now_;
};

// The store file and its write-ahead log: what a dump of the data shows.
inline std::string storeBytes(const std::string& folder)
{
    return fileBytes(folder + "/coord.sqlite3") + fileBytes(folder + "/coord.sqlite3-wal");
}

}  // namespace coordtest
