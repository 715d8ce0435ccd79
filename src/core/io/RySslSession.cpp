/*
 * Runs one TLS connection over a socket descriptor through OpenSSL functions found at run time.
 * setupClient and initServer, once their first checks pass, drop what the session held, create an
 * SSL object, tie it to the descriptor and choose its side; doHandshake, read and write then work
 * on that object. beginCall_ and endCall_ bracket those calls so that translateResult judges them
 * by their own errors and turns the outcome into the result codes the caller acts on. A set-up
 * that fails midway can leave a connection or context behind, which reset frees, whether called
 * directly, by the next set-up or by the destructor.
 */
#include "core/io/RySslSession.h"

#include "core/platform/handle/ErrorNumbers.h"

#include <cerrno>
#include <cstring>

namespace {

// SSL_get_error codes.
constexpr int kErrorNone = 0;
constexpr int kErrorWantRead = 2;
constexpr int kErrorWantWrite = 3;
constexpr int kErrorZeroReturn = 6;
constexpr int kErrorSsl = 1;
// "unexpected eof while reading" of the SSL library, as the error queue packs it.
constexpr unsigned long kUnexpectedEof = (20UL << 23) | 294UL;
// SSL_CTX_set_verify mode: verify the peer.
constexpr int kVerifyPeer = 1;
// SSL_CTX_ctrl: set mode; partial writes and a moving write buffer.
constexpr int kCtrlSetMode = 33;
constexpr long kModePartialWrites = 3;
// SSL_ctrl: set the TLS host name extension (SNI), name type host_name.
constexpr int kCtrlSetHostName = 55;
constexpr long kNameTypeHostName = 0;

}  // namespace

RySslSession::RySslSession() : RySslSession(TrustEnvironment{}) {}

RySslSession::RySslSession(TrustEnvironment environment) : trust_(std::move(environment)) {}

RySslSession::~RySslSession()
{
    reset();
}

bool RySslSession::fail_(const char* text)
{
    lastError_ = text;
    return false;
}

void RySslSession::clearErrors_()
{
    if (api_ && api_->ERR_clear_error)
        api_->ERR_clear_error();
}

// A successful call does not put errno back to 0, so without this a value from earlier work could
// appear as sys=<n> in the text of an unrelated TLS failure.
void RySslSession::beginCall_()
{
    clearErrors_();
    errno = 0;
    lastSysError_ = 0;
}

// Has to follow the SSL call directly: another library or system call in between could overwrite
// errno.
void RySslSession::endCall_()
{
    lastSysError_ = errno;
}

bool RySslSession::ensureLibrary()
{
    if (api_ && api_->isLoaded())
        return true;
    RyOpenSslApi& table = RyOpenSslApi::current();
    RyString error;
    if (!table.load(error)) {
        lastError_ = error.isEmpty() ? RyString("OpenSSL libraries not found") : error;
        return false;
    }
    api_ = &table;
    return true;
}

// Needs a session without a live connection, as the first reset() would drop it. The second gives
// up this session's hold on the new context.
bool RySslSession::prepareClient(const RyString& caFile)
{
    if (!ensureLibrary() || !api_->TLS_client_method || !api_->SSL_CTX_set_verify ||
        !RySslClientContextCache::keepsContextsOf(api_))
        return false;
    reset();
    const bool ready = clientContext_(caFile);
    reset();
    // A failure is found and told again by setupClient; nothing of it stays
    // in the library's error queue meanwhile.
    clearErrors_();
    lastError_.clear();
    return ready;
}

// Expects context_ and sharedContext_ to be empty, which both callers ensure with reset(). The
// cache is asked first; on a miss a context is made, set to verify the peer and given its trust.
// It is offered for sharing only after configureTrust() succeeded; a failed one stays in context_,
// owned by this session until reset().
bool RySslSession::clientContext_(const RyString& caFile)
{
    const bool shareable = RySslClientContextCache::keepsContextsOf(api_);
    std::string trustKey;
    if (shareable) {
        // Computed before the trust is loaded: if a source's size or write time changes during the
        // load, later set-ups compute another key and do not pick up this context.
        trustKey = trustKey_(caFile);
        sharedContext_ = RySslClientContextCache::instance().find(trustKey);
        context_ = sharedContext_.get();
    }
    if (context_)
        return true;
    context_ = api_->SSL_CTX_new(api_->TLS_client_method());
    if (!context_)
        return fail_("SSL_CTX_new failed");
    api_->SSL_CTX_set_verify(context_, kVerifyPeer, nullptr);
    if (!configureTrust(caFile))
        return false;
    // Partial writes let write() report fewer bytes than asked; the moving buffer lets a retry
    // pass the same bytes from another address, which OpenSSL otherwise refuses.
    if (api_->SSL_CTX_ctrl)
        api_->SSL_CTX_ctrl(context_, kCtrlSetMode, kModePartialWrites, nullptr);
    if (shareable) {
        sharedContext_ = RySslClientContextCache::instance().add(api_, trustKey, context_);
        context_ = sharedContext_.get();
    }
    return true;
}

// The checks before reset() leave an earlier connection untouched when they fail. Peer
// verification and the name check are demanded there, since a connection without them could reach
// the wrong host unnoticed.
bool RySslSession::setupClient(const RyString& host, std::uint64_t socketHandle, const RyString& caFile)
{
    if (!ensureLibrary())
        return fail_("OpenSSL libraries not found");
    if (!api_->TLS_client_method)
        return fail_("OpenSSL TLS_client_method missing");
    if (host.isEmpty())
        return fail_("TLS peer hostname is required");
    if (!api_->SSL_CTX_set_verify)
        return fail_("SSL_CTX_set_verify missing");
    if (!api_->SSL_set1_host)
        return fail_("SSL_set1_host missing");

    reset();
    if (!clientContext_(caFile))
        return false;

    connection_ = api_->SSL_new(context_);
    if (!connection_)
        return fail_("SSL_new failed");
    // SSL_set_fd takes an int, so a handle of 2147483648 or more is refused instead of being cut
    // down to some other descriptor; 2147483647 still passes.
    if (socketHandle >= (std::uint64_t{1} << 31))
        return fail_("Socket handle out of range for SSL_set_fd");
    if (api_->SSL_set_fd(connection_, static_cast<int>(socketHandle)) != 1)
        return fail_("SSL_set_fd failed");
    // Without a working name check any trusted certificate would do for any
    // host, so a failure here stops the set-up.
    if (api_->SSL_set1_host(connection_, host.constData()) != 1)
        return fail_("SSL_set1_host failed");
    if (api_->SSL_ctrl)
        api_->SSL_ctrl(connection_, kCtrlSetHostName, kNameTypeHostName, const_cast<char*>(host.constData()));
    if (api_->SSL_set_connect_state)
        api_->SSL_set_connect_state(connection_);
    return true;
}

// Call it right after the SSL call that returned `r`, on the same thread, because SSL_get_error
// also looks at the thread's error queue. Results 0 to 3 leave lastError_ as it was; only 4 writes
// a new text.
int RySslSession::translateResult(int r)
{
    if (!api_ || !connection_)
        return 4;
    const int code = api_->SSL_get_error(connection_, r);
    lastErrorCode_ = code;
    lastOpenSslError_ = 0;
    switch (code) {
    case kErrorNone:
        return 0;
    case kErrorWantRead:
        return 1;
    case kErrorWantWrite:
        return 2;
    case kErrorZeroReturn:
        return 3;
    default:
        break;
    }
    const int sys = lastSysError_ == 0 ? 0 : ry::plat::socketErrorNumber(lastSysError_);
    std::string text = "SSL error code " + std::to_string(code) + " sys=" + std::to_string(sys);
    // Readers match the numbers; the words follow them.
    if (const std::string words = ry::plat::errorNumberWords(sys); !words.empty())
        text += " (" + words + ")";
    const RyString details = errorDetails();
    if (!details.isEmpty())
        text += " " + details.toStdString();
    lastError_ = text;
    return 4;
}

RyString RySslSession::errorDetails()
{
    if (!api_)
        return RyString();
    std::string text;
    if (api_->SSL_get_verify_result && connection_) {
        const long v = api_->SSL_get_verify_result(connection_);
        // 0 is X509_V_OK, which OpenSSL also reports when the peer has sent no certificate, so an
        // early failure adds no verify part.
        if (v != 0) {
            text = "verify=" + std::to_string(v);
            const char* reason = api_->X509_verify_cert_error_string ? api_->X509_verify_cert_error_string(v) : nullptr;
            if (reason && *reason)
                text += std::string(" (") + reason + ")";
        }
    }
    if (api_->ERR_get_error) {
        // Takes one entry; others stay queued until clearErrors_() runs.
        const unsigned long e = api_->ERR_get_error();
        lastOpenSslError_ = e;
        if (e != 0) {
            if (!text.empty())
                text += " ";
            text += "openssl=" + std::to_string(e);
            if (api_->ERR_error_string_n) {
                char buffer[256];
                std::memset(buffer, 0, sizeof buffer);
                api_->ERR_error_string_n(e, buffer, sizeof buffer);
                buffer[sizeof buffer - 1] = '\0';
                if (buffer[0])
                    text += std::string(" (") + buffer + ")";
            }
        }
    }
    return RyString(text);
}

// After result 1 or 2 the caller waits for the socket and calls again; OpenSSL keeps the handshake
// state in the connection and carries on from there.
int RySslSession::doHandshake()
{
    if (!api_ || !connection_)
        return 4;
    beginCall_();
    const int r = api_->SSL_do_handshake(connection_);
    endCall_();
    return r == 1 ? 0 : translateResult(r);
}

int RySslSession::read(char* buffer, int length, int& count)
{
    count = 0;
    if (!api_ || !connection_)
        return 4;
    beginCall_();
    const int r = api_->SSL_read(connection_, buffer, length);
    endCall_();
    if (r > 0) {
        count = r;
        return 0;
    }
    // Has to come before the test below: through errorDetails() it fills lastOpenSslError_, which
    // it first sets to 0 so that an earlier failure cannot match. If SSL_has_pending is not
    // available the result stays 4.
    const int result = translateResult(r);
    // Many peers end with a bare TCP close once their answer is out. With no
    // part of a record left unprocessed nothing was lost; whether the
    // stream itself was complete is the protocol's question.
    if (result == 4 && lastErrorCode_ == kErrorSsl && lastOpenSslError_ == kUnexpectedEof &&
        api_->SSL_has_pending != nullptr && api_->SSL_has_pending(connection_) == 0) {
        lastError_ = "the peer ended the stream without close_notify";
        return 5;
    }
    return result;
}

// `count` can be less than `length` when the context allows partial writes, and the caller then
// sends the rest. After result 1 or 2 the same bytes have to be offered again.
int RySslSession::write(const char* data, int length, int& count)
{
    count = 0;
    if (!api_ || !connection_)
        return 4;
    beginCall_();
    const int r = api_->SSL_write(connection_, data, length);
    endCall_();
    if (r > 0) {
        count = r;
        return 0;
    }
    return translateResult(r);
}

void RySslSession::shutdownAndReset()
{
    if (api_ && connection_) {
        beginCall_();
        api_->SSL_shutdown(connection_);
        endCall_();
        // A failed shutdown (after a failed handshake, say) queues errors
        // that the next TLS call on this thread must not read as its own.
        clearErrors_();
    }
    reset();
}

// The connection goes before the context it was made from. A shared context is only let go of
// through sharedContext_, not freed here. lastError_ is kept, so the reason for a failure outlives
// the clean-up, and a second call finds nothing to free.
void RySslSession::reset()
{
    if (api_) {
        if (connection_ && api_->SSL_free)
            api_->SSL_free(connection_);
        if (context_ && !sharedContext_ && api_->SSL_CTX_free)
            api_->SSL_CTX_free(context_);
    }
    connection_ = nullptr;
    context_ = nullptr;
    sharedContext_.reset();
    releaseSharedContext(serverContext_);
}

bool RySslSession::initServer(SslContextTable* table, std::uint64_t socketHandle)
{
    if (table == nullptr || table->primary == nullptr)
        return fail_("Null server SSL_CTX");
    if (!ensureLibrary())
        return false;
    if (!api_->SSL_set_accept_state)
        return fail_("SSL_set_accept_state not available");
    // A session holds one connection: an earlier one goes first.
    reset();
    // Taken before SSL_new, so the table stays alive for this session even if the listener
    // installs another one meanwhile.
    retainSharedContext(table);
    serverContext_ = table;
    if (table->api != nullptr)
        api_ = table->api;
    beginCall_();
    connection_ = api_->SSL_new(table->primary);
    endCall_();
    if (connection_ == nullptr) {
        releaseSharedContext(serverContext_);
        return fail_("SSL_new (server) failed");
    }
    // On this failure and the next, the connection and the table reference stay with the session
    // until reset().
    if (socketHandle > 0x7FFFFFFFu)
        return fail_("Socket handle out of range for SSL_set_fd");
    beginCall_();
    const int set = api_->SSL_set_fd(connection_, static_cast<int>(socketHandle));
    endCall_();
    if (set != 1)
        return fail_("SSL_set_fd failed");
    api_->SSL_set_accept_state(connection_);
    return true;
}

void RySslSession::retainSharedContext(SslContextTable* table)
{
    if (table != nullptr)
        table->references.fetch_add(1, std::memory_order_relaxed);
}

// fetch_sub returns the count before the subtraction: of two holders the first sees 2 and leaves,
// the second sees 1 and frees. The acquire-release order makes other threads' earlier use of the
// table complete before the delete. The contexts are freed through the table's own entry points
// when it has them.
void RySslSession::releaseSharedContext(SslContextTable*& table)
{
    SslContextTable* held = table;
    table = nullptr;
    if (held == nullptr)
        return;
    if (held->references.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    RyOpenSslApi* api = held->api != nullptr ? held->api : &RyOpenSslApi::current();
    if (api->SSL_CTX_free) {
        for (RyOpenSslApi::SSL_CTX* context : held->contexts)
            api->SSL_CTX_free(context);
    }
    delete held;
}
