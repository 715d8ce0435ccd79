// MeshOfflineSettings: the six "mesh_v2/offline_*" keys as the agent holds
// them at one moment, with their registered defaults. The driver reads them
// afresh on every use, so a changed key counts from the next decision.
// A plain value; any thread.
#pragma once

#include "core/types/RyString.h"

struct MeshOfflineSettings {
    bool enabled = false;                     // "mesh_v2/offline_enabled"
    RyString trigger = "server_unavailable";  // "mesh_v2/offline_trigger"
    RyString group;                           // "mesh_v2/offline_multicast_group"
    int port = 0;                             // "mesh_v2/offline_multicast_port"
    int announceIntervalMs = 1000;            // "mesh_v2/offline_announce_interval_ms"; 0 or less: 1000
    int graceMs = 10000;                      // "mesh_v2/offline_server_loss_grace_ms"; 0 or less: 10000

    int effectiveAnnounceIntervalMs() const { return announceIntervalMs <= 0 ? 1000 : announceIntervalMs; }
    int effectiveGraceMs() const { return graceMs <= 0 ? 10000 : graceMs; }
};
