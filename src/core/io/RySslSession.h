// One TLS connection's OpenSSL state (client or server side): the context, the connection
// object and the trust set-up, all reached through the run-time table
// (RyOpenSslApi).
//
// A session is owned by its socket and used only on the socket's thread.
// Every failing step leaves a text in lastError(); the socket turns it into
// its own message. A client session owns its context and the connection; a
// server session owns the connection and one reference on the listener's
// SslContextTable. reset() and destruction free the connection, then the
// context or the reference. The table it takes is
// RyOpenSslApi::current() and lives for the process.
//
// Results of doHandshake(), read(), write() and translateResult():
//   0 done, 1 wants readable, 2 wants writable, 3 the peer closed TLS
//   (close_notify), 4 failed (lastError() says why); read() also answers
//   5: the peer ended the TCP stream without close_notify between two
//   records, so every byte it sent was read (a truncation inside a record
//   stays 4).
// Before each handshake, read, write and shutdown call the thread's OpenSSL
// error queue is cleared, so an entry left by other libcrypto use on this
// thread never turns a harmless "wants readable" into a failure.
//
// Trust (configureTrust): a CA file, when given, is the only source.
// Otherwise, all tried in order: OpenSSL's defaults ("openssl-defaults"),
// the system bundle files ("windows-system-store", certificates imported one
// by one), the build-time CA file and folder ("fallback-ca-file",
// "fallback-ca-dir"), RY_SSL_CA_FILE and RY_SSL_CA_DIR ("env ..."), and only
// when none of these loaded anything, bundles beside the program
// ("bundle:<path>", "bundle-dir:<path>"). The current folder is never a trust
// source. Environment values come from the secure read, so a process in
// secure-execution mode ignores them.
//
// Client contexts of the process table are shared: a set-up whose trust
// sources are those of an earlier successful one (same CA file, variables,
// bundles and folders, each unchanged on disk) takes that context from
// RySslClientContextCache instead of loading the trust again.
#pragma once

#include "core/io/RyOpenSslApi.h"
#include "core/io/RySslClientContextCache.h"
#include "core/io/SslContextTable.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RySslSession {
public:
    using SSL = RyOpenSslApi::SSL;
    using SSL_CTX = RyOpenSslApi::SSL_CTX;

    // What the trust set-up reads of its surroundings; the defaults are the
    // real ones.
    struct TrustEnvironment {
        // The folder of the program's file, without a trailing '/'.
        std::function<std::string()> programDirectory = &RySslSession::executableDirectory;
        // A variable's value; nothing when unset (or not to be trusted).
        std::function<std::optional<std::string>(const char*)> environment = &RySslSession::secureEnvironmentValue;
        // The system's CA bundle files (RY_SSL_SYSTEM_BUNDLES).
        std::vector<std::string> systemBundles = buildSystemBundles();
        // RY_SSL_FALLBACK_CA_FILE and RY_SSL_FALLBACK_CA_DIR; empty: none.
        std::string fallbackCaFile = buildFallbackCaFile();
        std::string fallbackCaDir = buildFallbackCaDir();
    };

    RySslSession();
    explicit RySslSession(TrustEnvironment environment);
    ~RySslSession();
    RySslSession(const RySslSession&) = delete;
    RySslSession& operator=(const RySslSession&) = delete;

    // Loads the current table. On failure lastError() is the table's text,
    // or "OpenSSL libraries not found" when it gave none.
    bool ensureLibrary();

    // Makes the client context and connection for `host` on socket
    // `socketHandle`, verifying the peer against the trust sources and
    // `host` (sent as SNI); the context is a shared one when the trust
    // sources match an earlier set-up (see above). Stops at the first
    // failure with lastError():
    //   "OpenSSL libraries not found", "OpenSSL TLS_client_method missing",
    //   "TLS peer hostname is required", "SSL_CTX_set_verify missing",
    //   "SSL_set1_host missing", "SSL_CTX_new failed", a trust text (see
    //   configureTrust), "SSL_new failed", "Socket handle out of range for
    //   SSL_set_fd", "SSL_set_fd failed", "SSL_set1_host failed".
    bool setupClient(const RyString& host, std::uint64_t socketHandle, const RyString& caFile);
    // Loads the library and makes the shared client context for `caFile`
    // (its trust read once), so a later setupClient finds it: a connection
    // then sends its first handshake bytes at once instead of after the
    // trust store was read, which a busy process can stretch past a
    // server's time to the first byte. False when nothing can be shared.
    bool prepareClient(const RyString& caFile);

    // Makes the accepting side of a connection on socket `socketHandle`
    // with the table's primary context, taking one reference on `table`
    // (the table's own OpenSSL entry points are used when it has them).
    // Stops at the first failure with lastError(): "Null server SSL_CTX"
    // (no table or no primary context), the loader's text,
    // "SSL_set_accept_state not available", "SSL_new (server) failed" (the
    // reference is given back), "Socket handle out of range for SSL_set_fd",
    // "SSL_set_fd failed".
    bool initServer(SslContextTable* table, std::uint64_t socketHandle);

    // Fills the context's trust (see above). Failure texts:
    //   "Failed to load CA file: <path> (file not found)"  missing or a folder
    //   "Failed to load CA file: <path>[ <details>]"       refused by OpenSSL
    //   "No trusted CA certificates available[ (<labels joined by "; ">)]"
    bool configureTrust(const RyString& caFile);

    // Classifies the return value `r` of the last SSL call (see above); a
    // failure sets lastError() to "SSL error code <c> sys=<n>[ <details>]",
    // n being the system error of that call as a socket number, 0 when the
    // failure was not a system error.
    int translateResult(int r);

    // "verify=<v> (<text>)" when the peer did not verify, then
    // "openssl=<e> (<text>)" for the oldest queued OpenSSL error (taken off
    // the queue), joined by a blank; empty when neither applies.
    RyString errorDetails();

    int doHandshake();
    // At most `length` bytes; `count` gets the bytes moved on result 0.
    int read(char* buffer, int length, int& count);
    int write(const char* data, int length, int& count);

    // Sends close_notify once (without waiting for the peer), then reset().
    void shutdownAndReset();
    // Frees the connection and the context and lets go of the server
    // context table; the session can set up again afterwards.
    void reset();
    // Takes one more reference on `table` (null: nothing).
    static void retainSharedContext(SslContextTable* table);
    // Drops one reference on `table` and nulls the pointer; the last frees
    // the table's contexts and the table. Null: nothing. Any thread.
    static void releaseSharedContext(SslContextTable*& table);

    const RyString& lastError() const noexcept { return lastError_; }
    RyOpenSslApi* api() const noexcept { return api_; }
    SSL* connection() const noexcept { return connection_; }
    SSL_CTX* context() const noexcept { return context_; }
    SslContextTable* serverContext() const noexcept { return serverContext_; }

    // Trust pieces, public for the program's diagnostics and tests.
    // Candidate bundles beside the program, in order.
    RyList<RyString> candidateBundleFiles() const;
    RyList<RyString> candidateBundleDirectories() const;
    // `relative` under `base`, '\\' turned into '/', one '/' between them.
    static RyString joinPath(const RyString& base, const RyString& relative);
    // The part of `path` before its last '/' ('\\' counts as '/'); "" when
    // there is none.
    static std::string directoryOfPath(const std::string& path);
    static std::string executableDirectory();
    static std::optional<std::string> secureEnvironmentValue(const char* name);
    static std::vector<std::string> buildSystemBundles();
    static std::string buildFallbackCaFile();
    static std::string buildFallbackCaDir();

private:
    bool fail_(const char* text);
    void clearErrors_();
    // Runs before an SSL call: clears the error queue and errno.
    void beginCall_();
    // Runs right after it: keeps the call's errno.
    void endCall_();

    bool loadDefaultPaths_(std::string& diagnostic);
    bool loadSystemStores_(std::string& diagnostic);
    bool loadSystemStore_(const std::string& bundlePath);
    bool loadFallbackLocations_(std::string& diagnostic, bool anyLoaded);
    bool loadLocation_(const std::string& file, const std::string& directory, const std::string& label,
                       std::string& diagnostic);
    std::string environmentValue_(const char* name) const;
    // Everything configureTrust(caFile) would read, as one text: equal
    // texts load the same authorities.
    std::string trustKey_(const RyString& caFile) const;
    // The client context for `caFile` in context_: the shared one, else made
    // (and shared when the library allows).
    bool clientContext_(const RyString& caFile);

    const TrustEnvironment trust_;
    RyOpenSslApi* api_ = nullptr;
    // The client context; owned unless sharedContext_ holds it.
    SSL_CTX* context_ = nullptr;
    RySslClientContextCache::SharedContext sharedContext_;
    SSL* connection_ = nullptr;
    SslContextTable* serverContext_ = nullptr;
    RyString lastError_;
    int lastSysError_ = 0;
    int lastErrorCode_ = 0;               // SSL_get_error of the last failure
    unsigned long lastOpenSslError_ = 0;  // the queue entry errorDetails took
};
