#include "tools/RyNode/RyLaunch/RyLaunchState.h"

RyJsonObject RyLaunchState::redactDesiredState(const RyJsonObject& state)
{
    RyJsonObject out = state;
    out.remove(RyString("control_token"));
    if (out.contains("control_api")) {
        if (out.at("control_api").isObject()) {
            RyJsonObject api = out.at("control_api").toObject();
            api.remove(RyString("token"));
            api.remove(RyString("control_token"));
            out.insert(RyString("control_api"), RyJsonValue(api));
        } else {
            out.remove(RyString("control_api"));
        }
    }
    return out;
}
