// AgentSettings: the agent's fifty configuration members, in the order their
// keys are declared, each initialised to its key's default.
//
// The agent binds every field to its key at construction; from then on the
// framework overwrites the field whenever the key's effective value changes.
// Fields belong to the agent's thread: background tasks read copies taken
// before they were queued, never the fields themselves.
#pragma once

#include "core/types/RyString.h"

struct AgentSettings {
    RyString tunIp = "10.6.7.1";                         // "tun/ip"
    int tunMask = 24;                                    // "tun/mask"
    int tunMtu = 1320;                                   // "tun/mtu"
    RyString tunAdapterName = "RyVPN";                   // "tun/adapter_name"
    RyString tunDns = "8.8.8.8";                         // "tun/dns"
    int tunMetric = 10;                                  // "tun/metric"
    bool tunUseServerAssignedNetwork = true;             // "tun/use_server_assigned_network"
    RyString clientId;                                   // "client/id"
    RyString wsHost;                                     // "ws/host"
    int wsPort = 9800;                                   // "ws/port"
    bool wsSecure = false;                               // "ws/secure"
    RyString wsHotspot;                                  // "ws/hotspot"
    RyString wsCaFile;                                   // "ws/ca_file"
    RyString wsDeviceToken;                              // "ws/device_token"
    RyString wsDeviceTokenMasked;                        // "ws/device_token_masked"
    RyString wsDeviceTokenIssuedAt;                      // "ws/device_token_issued_at"
    RyString wsUrl;                                      // "ws/url"
    bool wsAutoReconnect = true;                         // "ws/auto_reconnect"
    int wsReconnectDelayS = 5;                           // "ws/reconnect_delay_s"
    int wsPingIntervalS = 30;                            // "ws/ping_interval_s"
    bool wsCompression = false;                          // "ws/compression"
    bool startupConnectWs = true;                        // "startup/connect_ws"
    bool vpnRequireSecureTransport = true;               // "vpn/require_secure_transport"
    bool meshRequireVerifiedPeers = true;                // "mesh_v2/require_verified_peers"
    RyString meshDataTransport = "auto";                 // "mesh_v2/data_transport"
    RyString meshSupportedTransports = "udp";            // "mesh_v2/supported_transports"
    int meshRekeyIntervalSec = 300;                      // "mesh_v2/rekey_interval_sec"
    int meshRekeyPacketLimit = 1048576;                  // "mesh_v2/rekey_packet_limit"
    bool meshOfflineEnabled = false;                     // "mesh_v2/offline_enabled"
    RyString meshOfflineTrigger = "server_unavailable";  // "mesh_v2/offline_trigger"
    RyString meshOfflineMulticastGroup;                  // "mesh_v2/offline_multicast_group"
    int meshOfflineMulticastPort = 0;                    // "mesh_v2/offline_multicast_port"
    int meshOfflineAnnounceIntervalMs = 1000;            // "mesh_v2/offline_announce_interval_ms"
    int meshOfflineServerLossGraceMs = 10000;            // "mesh_v2/offline_server_loss_grace_ms"
    int filterProtocol = 0;                              // "filter/protocol"
    int filterForwardMode = 0;                           // "filter/forward_mode"
    RyString filterSrcIp;                                // "filter/src_ip"
    RyString filterDstIp;                                // "filter/dst_ip"
    int filterPortMin = 0;                               // "filter/port_min"
    int filterPortMax = 65535;                           // "filter/port_max"
    bool vpnFullMode = false;                            // "vpn/full_mode"
    int vpnRangeMode = 0;                                // "vpn/range_mode"
    RyString vpnAllowedRanges;                           // "vpn/allowed_ranges"
    RyString vpnBlockedRanges;                           // "vpn/blocked_ranges"
    int perfRingBufferKb = 4096;                         // "perf/ring_buffer_kb"
    int perfMaxPacketQueue = 4096;                       // "perf/max_packet_queue"
    int perfStatsRefreshMs = 500;                        // "perf/stats_refresh_ms"
    int logVerbosity = 1;                                // "log/verbosity"
    RyString logFilePath = "halvo_vpn_agent.log";        // "log/file_path"
    bool logToFile = false;                              // "log/to_file"
};
