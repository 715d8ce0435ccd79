#include "client/agent/mesh/MeshPlane.h"

#include "client/agent/mesh/MeshContext.h"

MeshPlane::MeshPlane(MeshContext& context)
    : context_(context), identity_([this](const RyString& line) { context_.meshLog(line); }),
      machine_(context, *this, sessions_, limiter_),
      maps_(context, directory_, sessions_, machine_, signatureMemo_)
{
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
