// BundleSigner: signs the offline bundles that let the members of a VPN
// keep meeting while the service cannot be reached.
//
// One Ed25519 signer per hotspot, made on first need; its key id is the
// hotspot id, ":" and a number each rotation raises. The private key text
// only ever leaves memory sealed by the secret protector (AES-GCM under
// <data_dir>/RyVolt/master.key, bound to the hotspot and key id), and every
// copy of it is wiped after use; the sealed blob sits in the signer's row.
// A master key the protector refuses (other owner, group or other bits,
// wrong size) is not repaired: no bundle is issued, one ERROR line says
// why, and the caller goes on without bundles.
//
// A bundle is issued to a verified, unrevoked device with a usable identity
// and an address in the hotspot. Its epoch is the previous bundle's when
// nothing signed but the two times changed, else one more. Each bundle is
// checked (structure, signature, and that its JSON text reads back to the
// same signed fields) before it is handed out or stored; one that fails is
// logged and left out.
//
// Threads: any thread; calls of one signer are serialised by the caller
// (the hub runs them as pool tasks, one per connection at a time).
#pragma once

#include "server/coord/store/CoordRecords.h"
#include "server/coord/store/CoordResult.h"

#include "mesh/wire/MeshOfflineBundle.h"

#include <atomic>
#include <cstdint>
#include <string>

class CoordStore;

namespace ry::plat {
class SecretProtector;
}  // namespace ry::plat

class BundleSigner {
public:
    struct Options {
        std::string dataDir;
        std::int64_t lifetimeS = 72 * 3600;
        std::string instance = "default";
    };

    BundleSigner(CoordStore& store, Options options);
    BundleSigner(CoordStore& store, Options options, ry::plat::SecretProtector& protector);

    // Whether `device` qualifies for a bundle of `hotspot`.
    static bool eligible(const HotspotRecord& hotspot, const DeviceRecord& device);

    // The device's signed bundle at `nowMs`, stored as its latest. NotFound
    // "Not eligible" for a device that does not qualify; Unavailable when no
    // signer can be used; Failed for a bundle that does not check.
    CoordResult<MeshOfflineBundle> issue(const HotspotRecord& hotspot, const DeviceRecord& device, std::int64_t nowMs);

    // Retires the hotspot's signer and makes the next one.
    CoordResult<SignerKeyRecord> rotate(const std::string& hotspotId, std::int64_t nowMs);

    // The entropy text that binds a sealed key to its hotspot and key id.
    static std::string sealEntropy(const std::string& hotspotId, const std::string& keyId);

private:
    CoordResult<SignerKeyRecord> currentKey_(const std::string& hotspotId, std::int64_t nowMs);
    CoordResult<SignerKeyRecord> makeKey_(const std::string& hotspotId, std::int64_t number, std::int64_t nowMs);
    // Logs the refusal of the master key once per signer.
    void reportUnavailable_();

    CoordStore& store_;
    Options options_;
    ry::plat::SecretProtector& protector_;
    std::atomic<bool> unavailableReported_{false};
};
