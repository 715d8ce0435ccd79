// The process's OpenSSL entry points, found at run time.
//
// The program links libcrypto (hashes, AES) but never libssl: every TLS call
// goes through this table, so a machine without OpenSSL's TLS library still
// runs everything except TLS, which fails with a clear text. load() searches
// once for a matching pair, "libcrypto.so.3" then "libssl.so.3" from the
// same folder prefix, in this prefix order:
//   1. "" (the system loader's search; it finds first the libcrypto the
//      program already mapped, never the current folder);
//   2. the value of RY_SSL_PATH, joined to the names without a separator,
//      used only when it is absolute and ends in '/' (any other value gets
//      one warning line and is never used); read through the secure
//      environment read, so a process in secure-execution mode ignores it;
//   3. the build-time prefixes (RY_SSL_FALLBACK_DIRS, absolute, each ending
//      in '/').
// A pair is taken only when that libssl is bound to that very libcrypto
// (ERR_get_error resolves to one address through both); a refused pair
// stays mapped and unused, and the search goes on. Libraries are never
// unloaded. A later prefix never displaces an earlier pair.
//
// Failure texts of load():
//   "Unable to load OpenSSL (searched PATH and fallbacks)"  no pair found
//   "Missing required OpenSSL symbols"  one of the nine required entry
//       points (TLS_client_method, SSL_CTX_new, SSL_new, SSL_set_fd,
//       SSL_do_handshake, SSL_get_error, SSL_read, SSL_write, SSL_shutdown)
//       is missing
// A failed load leaves the table unloaded and every entry point null; the
// next load() searches again. Loaded is final for the life of the table.
// Optional entry points stay null when the library lacks them; callers test
// them before use.
//
// Threads: load() from any thread; concurrent first loads run one search and
// the others wait for its answer. Once isLoaded() (or load()) answered true,
// the entry points are fixed and may be read from any thread.
//
// Ownership: instance() is the process-wide table, never destroyed. current()
// is the table TLS sessions take: a ScopedTestOverride's table while one
// lives, else instance(). Tables built with a SearchConfig belong to their
// creator.
#pragma once

#include "core/platform/crypto/LibraryLoader.h"
#include "core/base/RyMutex.h"
#include "core/types/RyString.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;
struct ssl_method_st;
struct x509_st;
struct x509_store_st;
struct x509_store_ctx_st;

// The table's data: the two library handles and the entry points in table
// order, each null until found. A plain aggregate so the entry points can be
// walked by position.
struct RyOpenSslEntryPoints {
    using SSL = ssl_st;
    using SSL_CTX = ssl_ctx_st;
    using SSL_METHOD = ssl_method_st;
    using X509 = x509_st;
    using X509_STORE = x509_store_st;
    using X509_STORE_CTX = x509_store_ctx_st;
    using VerifyCallback = int (*)(int, X509_STORE_CTX*);

    // Library handles, null until loaded.
    ry::plat::LibraryHandle libssl = nullptr;
    ry::plat::LibraryHandle libcrypto = nullptr;

    // Entry points in table order.
    int (*OPENSSL_init_ssl)(std::uint64_t, const void*) = nullptr;
    const SSL_METHOD* (*TLS_client_method)() = nullptr;
    SSL_CTX* (*SSL_CTX_new)(const SSL_METHOD*) = nullptr;
    void (*SSL_CTX_free)(SSL_CTX*) = nullptr;
    void (*SSL_CTX_set_verify)(SSL_CTX*, int, VerifyCallback) = nullptr;
    int (*SSL_CTX_set_default_verify_paths)(SSL_CTX*) = nullptr;
    int (*SSL_CTX_load_verify_locations)(SSL_CTX*, const char*, const char*) = nullptr;
    SSL* (*SSL_new)(SSL_CTX*) = nullptr;
    void (*SSL_free)(SSL*) = nullptr;
    int (*SSL_set_fd)(SSL*, int) = nullptr;
    int (*SSL_set1_host)(SSL*, const char*) = nullptr;
    long (*SSL_ctrl)(SSL*, int, long, void*) = nullptr;
    long (*SSL_CTX_callback_ctrl)(SSL_CTX*, int, void (*)()) = nullptr;
    void (*SSL_set_connect_state)(SSL*) = nullptr;
    void (*SSL_set_accept_state)(SSL*) = nullptr;
    int (*SSL_do_handshake)(SSL*) = nullptr;
    int (*SSL_get_error)(const SSL*, int) = nullptr;
    int (*SSL_read)(SSL*, void*, int) = nullptr;
    int (*SSL_write)(SSL*, const void*, int) = nullptr;
    int (*SSL_shutdown)(SSL*) = nullptr;
    const SSL_METHOD* (*TLS_server_method)() = nullptr;
    int (*SSL_CTX_use_certificate_file)(SSL_CTX*, const char*, int) = nullptr;
    int (*SSL_CTX_use_certificate_chain_file)(SSL_CTX*, const char*) = nullptr;
    int (*SSL_CTX_use_PrivateKey_file)(SSL_CTX*, const char*, int) = nullptr;
    int (*SSL_CTX_check_private_key)(const SSL_CTX*) = nullptr;
    long (*SSL_CTX_ctrl)(SSL_CTX*, int, long, void*) = nullptr;
    long (*SSL_get_verify_result)(const SSL*) = nullptr;
    unsigned long (*ERR_get_error)() = nullptr;
    void (*ERR_clear_error)() = nullptr;
    void (*ERR_error_string_n)(unsigned long, char*, std::size_t) = nullptr;
    const char* (*X509_verify_cert_error_string)(long) = nullptr;
    X509_STORE* (*SSL_CTX_get_cert_store)(const SSL_CTX*) = nullptr;
    X509* (*d2i_X509)(X509**, const unsigned char**, long) = nullptr;
    int (*X509_STORE_add_cert)(X509_STORE*, X509*) = nullptr;
    void (*X509_free)(X509*) = nullptr;
    const char* (*SSL_get_servername)(const SSL*, int) = nullptr;
    SSL_CTX* (*SSL_set_SSL_CTX)(SSL*, SSL_CTX*) = nullptr;
    // Lets a key load ask the program, not the terminal, for a pass phrase.
    void (*SSL_CTX_set_default_passwd_cb)(SSL_CTX*, int (*)(char*, int, int, void*)) = nullptr;
    // Whether a record (whole or in part) waits unprocessed: tells a peer
    // that stopped between records from one that cut a record short.
    int (*SSL_has_pending)(const SSL*) = nullptr;

};

class RyOpenSslApi : public RyOpenSslEntryPoints {
public:
    // Which library exports an entry point.
    enum class Library { Ssl, Crypto };

    // How the table searches; the defaults are the real search.
    struct SearchConfig {
        std::string cryptoName = "libcrypto.so.3";
        std::string sslName = "libssl.so.3";
        // Searched after "" and RY_SSL_PATH, in order.
        std::vector<std::string> fallbackPrefixes = buildFallbackPrefixes();
        // Opens libraries and resolves symbols; null: the system loader.
        ry::plat::LibraryLoader* loader = nullptr;
    };

    // One row of the entry-point table.
    struct EntryPoint {
        const char* name;
        Library library;
        bool required;
    };
    static constexpr std::size_t kEntryPointCount = 39;
    static const EntryPoint kEntryPoints[kEntryPointCount];

    RyOpenSslApi();
    explicit RyOpenSslApi(SearchConfig config);
    RyOpenSslApi(const RyOpenSslApi&) = delete;
    RyOpenSslApi& operator=(const RyOpenSslApi&) = delete;

    static RyOpenSslApi& instance();
    static RyOpenSslApi& current();

    // While it lives, current() answers `table`. Overrides nest; destroy them
    // in reverse order. Tests only.
    class ScopedTestOverride {
    public:
        explicit ScopedTestOverride(RyOpenSslApi& table);
        ~ScopedTestOverride();
        ScopedTestOverride(const ScopedTestOverride&) = delete;
        ScopedTestOverride& operator=(const ScopedTestOverride&) = delete;

    private:
        RyOpenSslApi* previous_;
    };

    // Makes sure the table is filled (see above); true at once when loaded.
    // On false `error` holds one of the failure texts.
    bool load(RyString& error);
    bool isLoaded() const noexcept { return loaded_.load(std::memory_order_acquire); }

    // The RY_SSL_PATH prefixes: empty while the variable was never seen
    // set; read again on each call until a non-empty value is found, then
    // kept. A value that is not an absolute path ending in '/' is kept but
    // contributes no prefix.
    std::vector<std::string> extraSearchDirs();

    // The build-time prefixes (RY_SSL_FALLBACK_DIRS), possibly none.
    static std::vector<std::string> buildFallbackPrefixes();

    // Full paths of the pair taken; "" until loaded.
    std::string cryptoPath() const;
    std::string sslPath() const;
    // Names of the entry points the loaded libraries do not export.
    std::vector<std::string> missingEntryPoints() const;

    // Tests only. TEST_copyEntryPoints copies every entry point (and the
    // library handles) of `other` and marks this table loaded, so load()
    // answers true at once; TEST_setLoaded marks it loaded with whatever
    // entry points it holds (a table of fakes).
    void TEST_copyEntryPoints(const RyOpenSslApi& other);
    void TEST_setLoaded();

private:
    void setEntry_(std::size_t index, void* address) noexcept;
    void* entry_(std::size_t index) const noexcept;
    void clearEntryPoints_() noexcept;
    ry::plat::LibraryLoader& loader_() const noexcept;
    // Opens the pair under `prefix`; true when it was taken.
    bool tryPrefix_(const std::string& prefix);

    // Fixed at construction.
    const SearchConfig config_;

    // Guarded by loadLock_: the search, the extra prefixes and the handles
    // and entry points until loaded_ is set; after that read-only.
    RyMutex loadLock_;
    bool extraDirsFilled_ = false;
    std::string extraDirValue_;
    std::string cryptoPath_;
    std::string sslPath_;

    // Set with release once every entry point was stored.
    std::atomic<bool> loaded_{false};
};
