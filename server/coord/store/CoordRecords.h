// The records of the coordination store: plain values, one per table row
// (or per joined view), copied freely. Times are Unix milliseconds unless a
// name ends in "Text" or "At" of a text member, which are RFC 3339 texts
// handed to agents as they are. Secrets never appear: tokens only as their
// SHA-256 hex and masked form, passwords only as scrypt texts.
#pragma once

#include <cstdint>
#include <string>

struct UserRecord {
    std::string id;             // "u-" + 16 hex digits
    std::string email;          // trimmed and lower-cased
    std::string displayName;
    std::string passwordHash;   // PasswordHasher's stored text
    bool platformAdmin = false;
    bool disabled = false;
    std::string defaultWorkspaceId;  // empty: the first membership
    std::int64_t createdAtMs = 0;
    std::int64_t passwordChangedAtMs = 0;
};

struct SessionRecord {
    std::string tokenHash;
    std::string userId;
    std::int64_t createdAtMs = 0;
    std::int64_t expiresAtMs = 0;  // fixed at creation, never extended
    bool revoked = false;
    // The latest use, in steps (CoordIdentity::kSessionUseStepMs); 0 on
    // creation means "created", which the store then takes.
    std::int64_t usedAtMs = 0;
};

struct WorkspaceRecord {
    std::string id;  // "ws-" + 16 hex digits
    std::string name;
    std::string ownerUserId;
    std::int64_t createdAtMs = 0;
};

// A workspace as one of its members sees it.
struct MembershipRecord {
    WorkspaceRecord workspace;
    std::string userId;
    std::string role;  // "owner", "admin" or "member"
    std::int64_t joinedAtMs = 0;
};

struct InstanceRecord {
    std::string name;
    std::string publicUrl;  // base URL of the HTTPS API and the control channel
    std::string relayHost;
    std::int32_t relayPort = 0;
};

struct HotspotRecord {
    std::string id;  // "hs-" + 16 hex digits
    std::string workspaceId;
    std::string name;
    std::string subnet;  // network address, dotted decimal
    std::int32_t prefix = 24;
    std::string gateway;  // empty: a mesh-only VPN
    std::int32_t mtu = 1320;
    bool autoVerify = false;
    std::string instance;
    std::int64_t createdAtMs = 0;
};

// The public end-to-end-encryption block a device registered.
struct DeviceIdentity {
    bool capable = false;
    std::string identityPublicKey;
    std::string staticEncryptionPublicKey;
    std::string fingerprint;
    std::int32_t keyVersion = 0;
    std::string dataTransportPreference = "auto";
    std::string supportedTransports = "wss";

    // Whether the keys (and their version) differ: what ends a verification.
    bool sameKeysAs(const DeviceIdentity& other) const
    {
        return identityPublicKey == other.identityPublicKey &&
            staticEncryptionPublicKey == other.staticEncryptionPublicKey && keyVersion == other.keyVersion;
    }
};

struct DeviceRecord {
    std::string id;  // the agent's client id
    std::string ownerUserId;
    std::string workspaceId;
    std::string machineName;
    std::string agentVersion;
    std::string platform;
    DeviceIdentity identity;
    std::string verifiedAt;  // RFC 3339, empty: not verified
    std::string revokedAt;   // RFC 3339, empty: not revoked
    std::string hotspotId;   // empty: not assigned
    bool desiredVpn = false;
    std::string assignmentSource;  // "action", "admin", "reassert" or empty
    bool gatewayEnabled = false;
    std::string siteRoutesJson = "[]";  // JSON array of routes in the reader's form
    bool controlOnline = false;
    std::int64_t lastSeenAtMs = 0;
    // Issue-time text reported to the agent: a rotation request's text while
    // one is pending, else the current token's.
    std::string tokenIssuedAt;
    // A rotation was asked and no token issued since.
    bool rotationPending = false;
    std::int64_t createdAtMs = 0;
    // Filled by reads that join the lease: the active address in the
    // assigned hotspot, empty without one.
    std::string leaseIp;
};

struct DeviceTokenRecord {
    std::string tokenHash;
    std::string deviceId;
    std::string hotspotId;
    std::string masked;        // "****" + last four characters
    std::string issuedAtText;  // RFC 3339
    std::int64_t issuedAtMs = 0;
    std::int64_t expiresAtMs = 0;
    std::int64_t graceUntilMs = 0;  // 0: the current token, no grace end
    std::int64_t usedAtMs = 0;      // first authentication, 0 before it
    bool revoked = false;
};

struct LeaseRecord {
    std::string hotspotId;
    std::string ip;
    std::string deviceId;
    std::string state;  // "active" or "quarantine"
    std::int64_t releasedAtMs = 0;
    std::int64_t quarantineUntilMs = 0;
};

struct TransferRecord {
    std::string id;
    std::string deviceId;
    std::string fromWorkspaceId;
    std::string toWorkspaceId;
    std::string toHotspotId;  // empty: moved without an assignment
    std::string requestedByUserId;
    std::string state;  // "pending", "approved" or "superseded"
    std::int64_t createdAtMs = 0;
    std::int64_t decidedAtMs = 0;
};

struct ChangeRecord {
    std::int64_t seq = 0;
    std::string hotspotId;
    std::string deviceId;
    std::string kind;
    std::int64_t atMs = 0;
};

struct AuditRecord {
    std::int64_t seq = 0;
    std::int64_t atMs = 0;
    std::string actor;   // "admin" for the command line, else a user id
    std::string action;  // such as "user add"
    std::string detail;  // ids and names, never a secret
};

struct ControlRequestRecord {
    std::string id;
    std::string deviceId;
    std::string action;      // "vpn-start", "vpn-stop" or "apply-config"
    std::string configJson;  // a JSON object text, "{}" when none
    std::string state;       // "queued", "delivered" or "done"
    std::string result;      // "ok", "failed: <error>" or "device offline"
    std::int64_t createdAtMs = 0;
    std::int64_t completedAtMs = 0;
};

// One offline-bundle signer of a hotspot. The id is the hotspot id, ":" and
// a number raised by each rotation; the private key is only ever stored
// sealed by the machine's secret protector.
struct SignerKeyRecord {
    std::string id;
    std::string instance;
    std::string publicKey;
    std::string sealedPrivateKey;
    std::int64_t createdAtMs = 0;
    bool retired = false;
};

// The latest signed bundle of a member, in its signed JSON form.
struct BundleRecord {
    std::string hotspotId;
    std::string deviceId;
    std::string signerKeyId;
    std::string bodyJson;
    std::int64_t issuedAt = 0;   // seconds, as in the bundle
    std::int64_t expiresAt = 0;  // seconds, as in the bundle
};

struct GatewayReportRecord {
    std::string deviceId;
    std::string reportJson;
    std::int64_t receivedAtMs = 0;
};
