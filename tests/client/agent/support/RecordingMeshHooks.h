// RecordingMeshHooks: hooks that record what the control channel asks of the
// mesh side ("resetMeshRelay", "pruneMeshEndpoints <0|1>", "armOfflineFallback",
// "cancelOfflineFallback", "sendMeshUdpBind", "handleMeshSignal <json>",
// "handleMeshDataFrame <size> <label>", "storeHotspotPeers <hotspot> <n>",
// "refreshPeerDirectory") as lines of the list it is given.
#pragma once

#include "client/agent/AgentPlaneHooks.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"

#include <string>
#include <vector>

namespace cplanetest {

class RecordingMeshHooks : public AgentPlaneHooks {
public:
    explicit RecordingMeshHooks(std::vector<std::string>& lines) : lines_(lines) {}

    bool acceptFrames = false;

    void resetMeshRelay() override { lines_.push_back("resetMeshRelay"); }
    void pruneMeshEndpoints(bool keep) override { lines_.push_back(std::string("pruneMeshEndpoints ") + (keep ? "1" : "0")); }
    void armOfflineFallback() override { lines_.push_back("armOfflineFallback"); }
    void cancelOfflineFallback() override { lines_.push_back("cancelOfflineFallback"); }
    void sendMeshUdpBind() override { lines_.push_back("sendMeshUdpBind"); }
    void handleMeshSignal(const RyJsonObject& message) override
    {
        lines_.push_back("handleMeshSignal " + RyJsonDocument(message).toJson(0).toStdString());
    }
    bool handleMeshDataFrame(const RyByteArray& bytes, const RyString& label) override
    {
        lines_.push_back("handleMeshDataFrame " + std::to_string(bytes.size()) + " " + label.toStdString());
        return acceptFrames;
    }
    void storeHotspotPeers(const RyString& hotspot, const RyJsonArray& peers) override
    {
        lines_.push_back("storeHotspotPeers " + hotspot.toStdString() + " " + std::to_string(peers.size()));
    }
    void refreshPeerDirectory() override { lines_.push_back("refreshPeerDirectory"); }

private:
    std::vector<std::string>& lines_;
};

}  // namespace cplanetest
