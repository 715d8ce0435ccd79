// RecordingMeshHooks: hooks that record what the control channel asks of the
// mesh side ("resetMeshRelay", "pruneMeshEndpoints <0|1>", "armOfflineFallback",
// "cancelOfflineFallback", "sendMeshUdpBind", "handleMeshSignal <json>",
// "handleMeshDataFrame <size> <label>", "storeHotspotPeers <hotspot> <n>",
// "refreshPeerDirectory", "configureMeshUdpRelay <json>",
// "persistOfflineAssignment <hotspot> <json>", "leaveOfflineMode <0|1>", "disconnectWs") as lines of the list it is given.
#pragma once

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "tests/client/agent/support/NullPlaneHooks.h"

#include <optional>
#include <string>
#include <vector>

namespace cplanetest {

// Turns calls on the mesh hooks into text, so that a test can compare what was asked, and in which
// order, with plain strings. Arguments are flattened into the line: flags become 1 or 0, JSON goes
// through toJson(0), and a data frame leaves just its size and label. Return values are fixed or
// come from the two public fields, which are read at call time and so may change between calls.
// meshIdentityE2eeJson answers without leaving a line.
class RecordingMeshHooks : public NullPlaneHooks {
public:
    explicit RecordingMeshHooks(std::vector<std::string>& lines) : lines_(lines) {}

    // Returned by handleMeshDataFrame; the frame is recorded whichever value is set.
    bool acceptFrames = false;
    // Set: meshIdentityE2eeJson answers true with it.
    std::optional<RyJsonObject> e2ee;

    bool meshIdentityE2eeJson(RyJsonObject& out) override
    {
        // When unset, out keeps whatever the caller had in it.
        if (!e2ee)
            return false;
        out = *e2ee;
        return true;
    }

    void resetMeshRelay() override { lines_.push_back("resetMeshRelay"); }
    void pruneMeshEndpoints(bool keep) override { lines_.push_back(std::string("pruneMeshEndpoints ") + (keep ? "1" : "0")); }
    void armOfflineFallback(std::int64_t lostForMs = 0) override
    {
        // An explicit 0 and the default look alike: both give the bare name, while 1500 gives
        // "armOfflineFallback 1500".
        lines_.push_back(lostForMs == 0 ? std::string("armOfflineFallback")
                                        : "armOfflineFallback " + std::to_string(lostForMs));
    }
    void cancelOfflineFallback() override { lines_.push_back("cancelOfflineFallback"); }
    void sendMeshUdpBind() override { lines_.push_back("sendMeshUdpBind"); }
    bool configureMeshUdpRelay(const RyJsonObject& reply) override
    {
        lines_.push_back("configureMeshUdpRelay " + RyJsonDocument(reply).toJson(0).toStdString());
        // False for every reply, so the recorded line is the sole effect.
        return false;
    }
    void persistOfflineAssignment(const RyString& hotspot, const RyJsonObject& bundle) override
    {
        lines_.push_back("persistOfflineAssignment " + hotspot.toStdString() + " " +
                         RyJsonDocument(bundle).toJson(0).toStdString());
    }
    bool disconnectWs() override
    {
        lines_.push_back("disconnectWs");
        return true;
    }
    void leaveOfflineMode(bool keep) override { lines_.push_back(std::string("leaveOfflineMode ") + (keep ? "1" : "0")); }
    void handleMeshSignal(const RyJsonObject& message) override
    {
        lines_.push_back("handleMeshSignal " + RyJsonDocument(message).toJson(0).toStdString());
    }
    bool handleMeshDataFrame(const RyByteArray& bytes, const RyString& label) override
    {
        // The bytes themselves are dropped: three bytes labelled "a" give "handleMeshDataFrame 3
        // a".
        lines_.push_back("handleMeshDataFrame " + std::to_string(bytes.size()) + " " + label.toStdString());
        return acceptFrames;
    }
    void storeHotspotPeers(const RyString& hotspot, const RyJsonArray& peers) override
    {
        lines_.push_back("storeHotspotPeers " + hotspot.toStdString() + " " + std::to_string(peers.size()));
    }
    void refreshPeerDirectory() override { lines_.push_back("refreshPeerDirectory"); }

private:
    // Held by reference, so the caller's vector must outlive this object.
    std::vector<std::string>& lines_;
};

}  // namespace cplanetest
