/*
 * Fills a table of OpenSSL function pointers at run time by opening a library pair and resolving
 * each name into the member at the same position. load() gathers the folder prefixes, has
 * tryPrefix_ test them in order, then walks kEntryPoints and stores each address through
 * setEntry_. loadLock_ covers the search and the cached RY_SSL_PATH value. Readers take no lock:
 * load() sets loaded_ last, and a thread that sees it true also sees the finished table.
 */
#include "core/io/RyOpenSslApi.h"

#include "core/platform/proc/SecureEnvironment.h"
#include "core/base/RyLogStream.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>

// Types and constants only: the build never links libssl, so a direct call
// to a TLS function would fail to link.
#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#ifndef RY_SSL_FALLBACK_DIRS_TEXT
#define RY_SSL_FALLBACK_DIRS_TEXT ""
#endif

namespace {

constexpr const char* kOpenSslApiCategory = "ry.core.io.ryopensslapi";
constexpr const char* kNotFound = "Unable to load OpenSSL (searched PATH and fallbacks)";
constexpr const char* kMissingSymbols = "Missing required OpenSSL symbols";
// A libcrypto function, looked up through both libraries of a pair.
constexpr const char* kPairProbe = "ERR_get_error";

// Null while no override lives, and current() then falls back to instance(). Atomic so that
// current() needs no lock while a test swaps tables.
std::atomic<RyOpenSslApi*> testOverride{nullptr};

// Prefixes are glued straight onto the file names: "/opt/ssl/" gives "/opt/ssl/libssl.so.3", while
// "/opt/ssl" would give "/opt/ssllibssl.so.3".
bool usablePrefix(const std::string& value)
{
    return !value.empty() && value.front() == '/' && value.back() == '/';
}

// The table's signatures must be the library's own.
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_read), decltype(&::SSL_read)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_write), decltype(&::SSL_write)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_get_error), decltype(&::SSL_get_error)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_CTX_set_verify), decltype(&::SSL_CTX_set_verify)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_ctrl), decltype(&::SSL_ctrl)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_CTX_ctrl), decltype(&::SSL_CTX_ctrl)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_CTX_callback_ctrl), decltype(&::SSL_CTX_callback_ctrl)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::d2i_X509), decltype(&::d2i_X509)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::X509_STORE_add_cert), decltype(&::X509_STORE_add_cert)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_CTX_get_cert_store), decltype(&::SSL_CTX_get_cert_store)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_get_verify_result), decltype(&::SSL_get_verify_result)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::ERR_error_string_n), decltype(&::ERR_error_string_n)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_set1_host), decltype(&::SSL_set1_host)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_set_SSL_CTX), decltype(&::SSL_set_SSL_CTX)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_CTX_set_default_passwd_cb),
                             decltype(&::SSL_CTX_set_default_passwd_cb)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_get_servername), decltype(&::SSL_get_servername)>);
static_assert(std::is_same_v<decltype(RyOpenSslEntryPoints::SSL_CTX_check_private_key), decltype(&::SSL_CTX_check_private_key)>);

}  // namespace

// Row order must equal the member order in RyOpenSslEntryPoints, because addresses are stored by
// index alone. Two swapped rows would still compile and leave each member pointing at the other's
// function. A new entry needs a row here, a member at the same position and a larger
// kEntryPointCount.
const RyOpenSslApi::EntryPoint RyOpenSslApi::kEntryPoints[kEntryPointCount] = {
    {"OPENSSL_init_ssl", Library::Ssl, false},
    {"TLS_client_method", Library::Ssl, true},
    {"SSL_CTX_new", Library::Ssl, true},
    {"SSL_CTX_free", Library::Ssl, false},
    {"SSL_CTX_set_verify", Library::Ssl, false},
    {"SSL_CTX_set_default_verify_paths", Library::Ssl, false},
    {"SSL_CTX_load_verify_locations", Library::Ssl, false},
    {"SSL_new", Library::Ssl, true},
    {"SSL_free", Library::Ssl, false},
    {"SSL_set_fd", Library::Ssl, true},
    {"SSL_set1_host", Library::Ssl, false},
    {"SSL_ctrl", Library::Ssl, false},
    {"SSL_CTX_callback_ctrl", Library::Ssl, false},
    {"SSL_set_connect_state", Library::Ssl, false},
    {"SSL_set_accept_state", Library::Ssl, false},
    {"SSL_do_handshake", Library::Ssl, true},
    {"SSL_get_error", Library::Ssl, true},
    {"SSL_read", Library::Ssl, true},
    {"SSL_write", Library::Ssl, true},
    {"SSL_shutdown", Library::Ssl, true},
    {"TLS_server_method", Library::Ssl, false},
    {"SSL_CTX_use_certificate_file", Library::Ssl, false},
    {"SSL_CTX_use_certificate_chain_file", Library::Ssl, false},
    {"SSL_CTX_use_PrivateKey_file", Library::Ssl, false},
    {"SSL_CTX_check_private_key", Library::Ssl, false},
    {"SSL_CTX_ctrl", Library::Ssl, false},
    {"SSL_get_verify_result", Library::Ssl, false},
    {"ERR_get_error", Library::Crypto, false},
    {"ERR_clear_error", Library::Crypto, false},
    {"ERR_error_string_n", Library::Crypto, false},
    {"X509_verify_cert_error_string", Library::Crypto, false},
    {"SSL_CTX_get_cert_store", Library::Ssl, false},
    {"d2i_X509", Library::Crypto, false},
    {"X509_STORE_add_cert", Library::Crypto, false},
    {"X509_free", Library::Crypto, false},
    {"SSL_get_servername", Library::Ssl, false},
    {"SSL_set_SSL_CTX", Library::Ssl, false},
    {"SSL_CTX_set_default_passwd_cb", Library::Ssl, false},
    {"SSL_has_pending", Library::Ssl, false},
};

RyOpenSslApi::RyOpenSslApi() : RyOpenSslApi(SearchConfig{}) {}

RyOpenSslApi::RyOpenSslApi(SearchConfig config) : config_(std::move(config)) {}

// Allocated once and never deleted, so code that runs during static destruction can still call
// through the table. The language makes the first initialisation of a local static thread-safe.
RyOpenSslApi& RyOpenSslApi::instance()
{
    static RyOpenSslApi* table = new RyOpenSslApi();
    return *table;
}

RyOpenSslApi& RyOpenSslApi::current()
{
    RyOpenSslApi* forced = testOverride.load(std::memory_order_acquire);
    return forced ? *forced : instance();
}

// Saves the table in force so that overrides unwind like a stack: with A then B, ending B brings A
// back. Ending A first would clear the override while B still lives, and B would later reinstate
// A's table. Only a pointer is kept, so the table must outlive the override.
RyOpenSslApi::ScopedTestOverride::ScopedTestOverride(RyOpenSslApi& table)
    : previous_(testOverride.exchange(&table, std::memory_order_acq_rel))
{
}

RyOpenSslApi::ScopedTestOverride::~ScopedTestOverride()
{
    testOverride.store(previous_, std::memory_order_release);
}

// Splits the build-time text at '|' and silently drops unusable pieces: "/a/|b/|/c/" yields "/a/"
// and "/c/".
std::vector<std::string> RyOpenSslApi::buildFallbackPrefixes()
{
    std::vector<std::string> prefixes;
    const std::string text = RY_SSL_FALLBACK_DIRS_TEXT;
    std::size_t start = 0;
    // The test is <= because a trailing '|' leaves start equal to size(). substr accepts that
    // position and returns an empty piece, which usablePrefix rejects.
    while (start <= text.size()) {
        const std::size_t end = text.find('|', start);
        const std::string entry = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (usablePrefix(entry))
            prefixes.push_back(entry);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return prefixes;
}

ry::plat::LibraryLoader& RyOpenSslApi::loader_() const noexcept
{
    return config_.loader ? *config_.loader : ry::plat::LibraryLoader::system();
}

// offsetof is only guaranteed to work on standard-layout types, and the positional access below
// depends on it.
static_assert(std::is_standard_layout_v<RyOpenSslEntryPoints>);
// With 39 rows the last member must sit 38 pointer widths after the first, 304 bytes on a 64-bit
// build. This catches a missing or extra member, but not two in the wrong order.
static_assert(offsetof(RyOpenSslEntryPoints, SSL_has_pending) - offsetof(RyOpenSslEntryPoints, OPENSSL_init_ssl)
                  == (RyOpenSslApi::kEntryPointCount - 1) * sizeof(void*),
              "entry point members must follow the table without gaps");
static_assert(sizeof(void*) == sizeof(&::SSL_read));

// Entry points are stored by position: the members follow the table order,
// each one pointer wide.
void RyOpenSslApi::setEntry_(std::size_t index, void* address) noexcept
{
    // Casting to the base first makes the offsets count from the aggregate. memcpy then moves the
    // pointer bits without a cast between object and function pointers. On a 64-bit build index 2
    // lands 16 bytes past OPENSSL_init_ssl, on SSL_CTX_new. The index is not checked here and must
    // stay below kEntryPointCount.
    auto* base = reinterpret_cast<unsigned char*>(static_cast<RyOpenSslEntryPoints*>(this));
    std::memcpy(base + offsetof(RyOpenSslEntryPoints, OPENSSL_init_ssl) + index * sizeof(void*), &address,
                sizeof address);
}

void* RyOpenSslApi::entry_(std::size_t index) const noexcept
{
    const auto* base = reinterpret_cast<const unsigned char*>(static_cast<const RyOpenSslEntryPoints*>(this));
    void* address = nullptr;
    std::memcpy(&address, base + offsetof(RyOpenSslEntryPoints, OPENSSL_init_ssl) + index * sizeof(void*),
                sizeof address);
    return address;
}

// Assigning a fresh aggregate nulls the two library handles along with the entry points; it closes
// no library.
void RyOpenSslApi::clearEntryPoints_() noexcept
{
    static_cast<RyOpenSslEntryPoints&>(*this) = RyOpenSslEntryPoints{};
}

std::vector<std::string> RyOpenSslApi::extraSearchDirs()
{
    std::lock_guard<RyMutex> guard(loadLock_);
    if (!extraDirsFilled_) {
        const std::optional<std::string> value = ry::plat::secureEnvironmentValue("RY_SSL_PATH");
        if (value && !value->empty()) {
            // Set for an unusable value too, so the warning appears once and later changes to the
            // variable go unnoticed.
            extraDirsFilled_ = true;
            extraDirValue_ = *value;
            if (!usablePrefix(extraDirValue_)) {
                RY_LOG_WARNING(kOpenSslApiCategory) << "RY_SSL_PATH ignored: not an absolute folder ending in '/': "
                                          << extraDirValue_;
            }
        }
    }
    if (extraDirsFilled_ && usablePrefix(extraDirValue_))
        return {extraDirValue_};
    return {};
}

// Runs with loadLock_ held. The member handles are assigned only after both opens and the probe
// succeed, so a refused prefix leaves them as they were.
bool RyOpenSslApi::tryPrefix_(const std::string& prefix)
{
    ry::plat::LibraryLoader& loader = loader_();
    ry::plat::LibraryHandle crypto = loader.open(prefix + config_.cryptoName);
    if (!crypto)
        return false;
    ry::plat::LibraryHandle ssl = loader.open(prefix + config_.sslName);
    if (!ssl)
        return false;
    // Through the libssl handle the probe resolves in libssl's own
    // dependencies; a different address means it is bound to another
    // libcrypto copy (another folder or version), whose error queue and
    // state this program would never see.
    void* viaCrypto = loader.symbol(crypto, kPairProbe);
    void* viaSsl = loader.symbol(ssl, kPairProbe);
    // The null test is needed because two failed lookups would compare equal and pass for a match.
    if (!viaCrypto || viaCrypto != viaSsl) {
        RY_LOG_DEBUG(kOpenSslApiCategory) << "OpenSSL pair refused, libssl is not bound to this libcrypto: "
                                << loader.loadedPath(ssl) << " " << loader.loadedPath(crypto);
        return false;
    }
    libcrypto = crypto;
    libssl = ssl;
    return true;
}

bool RyOpenSslApi::load(RyString& error)
{
    if (isLoaded())
        return true;
    // The list is built before loadLock_ is taken because extraSearchDirs() takes the same lock
    // itself.
    std::vector<std::string> prefixes{""};
    for (const std::string& dir : extraSearchDirs())
        prefixes.push_back(dir);
    for (const std::string& dir : config_.fallbackPrefixes)
        prefixes.push_back(dir);

    std::lock_guard<RyMutex> guard(loadLock_);
    // Another thread may have finished the load while this one waited for the lock. Relaxed order
    // is enough here, since the mutex already orders the two threads.
    if (loaded_.load(std::memory_order_relaxed))
        return true;

    bool found = false;
    for (const std::string& prefix : prefixes) {
        // The first matching pair ends the search. Symbols are checked only afterwards, so a pair
        // lacking a required one fails the load instead of passing on to the next prefix.
        if (tryPrefix_(prefix)) {
            found = true;
            break;
        }
    }
    if (!found) {
        clearEntryPoints_();
        error = kNotFound;
        return false;
    }

    ry::plat::LibraryLoader& loader = loader_();
    cryptoPath_ = loader.loadedPath(libcrypto);
    sslPath_ = loader.loadedPath(libssl);
    RY_LOG_DEBUG(kOpenSslApiCategory) << "OpenSSL loaded: " << sslPath_ << " " << cryptoPath_;

    bool complete = true;
    for (std::size_t i = 0; i < kEntryPointCount; ++i) {
        const EntryPoint& entry = kEntryPoints[i];
        void* address = loader.symbol(entry.library == Library::Ssl ? libssl : libcrypto, entry.name);
        // Null is stored as well: a missing SSL_has_pending just stays null, while a missing
        // SSL_read also makes the load fail.
        setEntry_(i, address);
        if (!address && entry.required)
            complete = false;
    }
    if (!complete) {
        // Also drops the handles tryPrefix_ stored, so a failed load leaves no half-filled table
        // behind.
        clearEntryPoints_();
        cryptoPath_.clear();
        sslPath_.clear();
        error = kMissingSymbols;
        return false;
    }
    // Runs before loaded_ is set, so no thread that relies on isLoaded() can use the table ahead
    // of this call.
    if (OPENSSL_init_ssl)
        OPENSSL_init_ssl(0, nullptr);
    // Must stay the last store: the release pairs with the acquire in isLoaded() and publishes the
    // entry points and both paths.
    loaded_.store(true, std::memory_order_release);
    return true;
}

// Reads without the lock because load() no longer changes the path once isLoaded() answers true.
std::string RyOpenSslApi::cryptoPath() const
{
    return isLoaded() ? cryptoPath_ : std::string();
}

std::string RyOpenSslApi::sslPath() const
{
    return isLoaded() ? sslPath_ : std::string();
}

// After a successful load() only optional names can appear here; a table never filled lists all
// 39.
std::vector<std::string> RyOpenSslApi::missingEntryPoints() const
{
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < kEntryPointCount; ++i) {
        if (!entry_(i))
            missing.emplace_back(kEntryPoints[i].name);
    }
    return missing;
}

void RyOpenSslApi::TEST_copyEntryPoints(const RyOpenSslApi& other)
{
    std::lock_guard<RyMutex> guard(loadLock_);
    // Copies the base part only, so this table keeps its own search settings and lock. Just this
    // table's lock is held, so `other` must not be loading meanwhile.
    static_cast<RyOpenSslEntryPoints&>(*this) = static_cast<const RyOpenSslEntryPoints&>(other);
    cryptoPath_ = other.cryptoPath_;
    sslPath_ = other.sslPath_;
    loaded_.store(true, std::memory_order_release);
}

// Store the fakes before this call, since it publishes them. load() then returns at once, without
// a search or a call to OPENSSL_init_ssl.
void RyOpenSslApi::TEST_setLoaded()
{
    loaded_.store(true, std::memory_order_release);
}
