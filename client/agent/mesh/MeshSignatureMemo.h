// MeshSignatureMemo: remembers what the Ed25519 verifier answered for an
// offline bundle, so the cache, the bundle checks and the offline handlers
// do not verify the same signature again on every load, save and datagram
// (about 130 microseconds each, many per gossip). The answers are those of
// MeshOfflineBundle::verifySignature; only the repetition goes.
//
// The key is the SHA-256 of the signer key text, the canonical text and the
// trimmed signature, each preceded by its length, so any change to any input
// is a miss. Only the two answers that depend on nothing but those inputs
// are kept: a verified signature and a mismatch ("Invalid Mesh V2
// signature"). A key that does not load and a library failure are answered
// as they come and asked again next time. At most `capacity` entries are
// kept; the least recently used goes first.
//
// Structural, identity and expiry checks are not the memo's business: they
// run on every use, so a member revoked since its signature was memoised is
// still refused.
//
// Threads: one owner (the agent's thread); no lock.
#pragma once

#include "core/types/RyString.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

struct MeshOfflineBundle;

class MeshSignatureMemo {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;

    explicit MeshSignatureMemo(std::size_t capacity = kDefaultCapacity);

    MeshSignatureMemo(const MeshSignatureMemo&) = delete;
    MeshSignatureMemo& operator=(const MeshSignatureMemo&) = delete;

    // The answer of bundle.verifySignature(signerPublicKey, error), from the
    // memo when it holds one (a hit; a mismatch then writes "Invalid Mesh V2
    // signature" into `error`), else from the verifier (a miss).
    bool verify(const MeshOfflineBundle& bundle, const RyString& signerPublicKey, RyString* error = nullptr);

    std::uint64_t hits() const noexcept { return hits_; }
    std::uint64_t misses() const noexcept { return misses_; }
    std::size_t size() const noexcept { return entries_.size(); }
    std::size_t capacity() const noexcept { return capacity_; }
    void clear();

private:
    struct Entry {
        bool valid = false;
        std::list<std::string>::iterator use;
    };

    // Least recently used at the front.
    std::list<std::string> order_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t capacity_;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
};

// The bundle's signature checked with the signer key, through the memo when
// there is one, directly otherwise.
bool verifyOfflineBundleSignature(const MeshOfflineBundle& bundle, const RyString& signerPublicKey,
                                  MeshSignatureMemo* memo, RyString* error = nullptr);
