// RySslClientContextCache: the TLS client contexts of the process, one per
// trust set-up, shared by every client session that would load the same
// authorities.
//
// Loading trust is the costly part of a client set-up (OpenSSL's default
// paths and the import of the system bundle, tens of milliseconds of the
// loop's time), and it gives the same answer for every connection with the
// same sources. A session therefore looks its trust key up first and takes
// a shared reference to a context already set up; only a miss builds one,
// and only a context whose trust loaded is offered to later sessions.
//
// Keys are texts the session makes of everything its trust set-up reads
// (the CA file, the trust variables, the bundles and folders it would try,
// each with the size and last-write time of what stands there), so a changed
// source makes a new key instead of a stale hit. A context is never changed
// once offered; each holder may make connections from it on its own thread
// (OpenSSL allows that on a shared context).
//
// Only contexts of the process table (RyOpenSslApi::instance()) are kept: a
// test table may die before a kept context would be freed through it. At
// most kCapacity keys are kept; adding past that lets go of the oldest key
// (sessions holding its context keep it until they let go).
//
// Threads: every method from any thread; one framework lock guards the keys.
// Ownership: a handed-out pointer holds one reference; the last reference
// frees the context through the table that made it.
#pragma once

#include "core/base/RyMutex.h"
#include "core/io/RyOpenSslApi.h"

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

class RySslClientContextCache {
public:
    using SSL_CTX = RyOpenSslApi::SSL_CTX;
    using SharedContext = std::shared_ptr<SSL_CTX>;

    static constexpr std::size_t kCapacity = 16;

    // The process-wide cache, never destroyed.
    static RySslClientContextCache& instance();

    // Whether contexts made through `api` are kept.
    static bool keepsContextsOf(const RyOpenSslApi* api) noexcept;

    // A reference to the context kept under `key`; null on a miss.
    SharedContext find(const std::string& key);
    // Takes over `context` (set up, never changed afterwards) and answers
    // the reference that frees it through `api`. When `key` is kept
    // already (another thread built the same trust meanwhile), the kept one
    // is answered and `context` is freed. A null context answers null.
    SharedContext add(RyOpenSslApi* api, const std::string& key, SSL_CTX* context);

    // Number of kept keys.
    std::size_t size();
    // Lets go of every kept key. Tests and benchmarks only.
    void TEST_clear();

private:
    RySslClientContextCache() = default;

    RyMutex lock_;
    // ---- guarded by lock_ ----
    std::map<std::string, SharedContext> contexts_;
    std::deque<std::string> order_;  // keys, oldest first
};
