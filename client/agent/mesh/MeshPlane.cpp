#include "client/agent/mesh/MeshPlane.h"

#include "client/agent/mesh/MeshContext.h"
#include "client/agent/mesh/UdpMeshDatagramSocket.h"

MeshPlane::MeshPlane(MeshContext& context, std::unique_ptr<MeshDatagramSocket> relaySocket,
                     std::unique_ptr<MeshDatagramSocket> offlineSocket)
    : context_(context), identity_([this](const RyString& line) { context_.meshLog(line); }),
      machine_(context, *this, sessions_, limiter_),
      maps_(context, directory_, sessions_, machine_, signatureMemo_),
      relay_(context, limiter_, relaySocket ? std::move(relaySocket) : std::make_unique<UdpMeshDatagramSocket>()),
      dataPath_(context, *this, relay_), dataPlane_(context, *this),
      offlineSocket_(offlineSocket ? std::move(offlineSocket) : std::make_unique<UdpMeshDatagramSocket>()),
      offlineHandler_(context, *this, *offlineSocket_), offlineDriver_(context, *this, offlineHandler_, *offlineSocket_)
{
    relay_.setDataPath(&dataPath_);
    machine_.setEvents(&dataPath_);
    offlineHandler_.setDriverHooks([this] { return offlineDriver_.offlineActive(); },
                                   [this] { return offlineDriver_.bindOfflineSocket(); });
    offlineSocket_->setReadyReadHandler([this] { offlineDriver_.onOfflineUdpReadyRead(); });
    // What the packet threads' snapshot holds changes here.
    sessions_.setChangeHook([this] { dataPlane_.requestPublish(); });
    directory_.setChangeHook([this] { dataPlane_.requestPublish(); });
    relay_.setChangeHook([this] {
        dataPlane_.requestPublish();
        // The hook fires for every change of the relay's endpoint; only a
        // change of its readiness is news to the agent's listeners.
        const bool ready = relay_.meshRelayReady();
        if (ready != relayReadyTold_) {
            relayReadyTold_ = ready;
            context_.meshRelayStateChanged();
        }
    });
}

MeshPlane::~MeshPlane()
{
    // The members go in reverse order and the data plane first: nothing may
    // reach it from their destructors, and its threads end before the
    // sockets they borrow close.
    dataPlane_.stopThreads();
    sessions_.setChangeHook({});
    directory_.setChangeHook({});
    relay_.setChangeHook({});
}

bool MeshPlane::ensureMeshIdentity()
{
    RyString error;
    if (identity_.ensure(&error)) {
        lastMeshError_.clear();
        return identity_.isComplete();
    }
    if (!error.isEmpty() && error != lastMeshError_)
        context_.meshLog("Mesh V2 identity error: " + error);
    lastMeshError_ = error;
    return false;
}
