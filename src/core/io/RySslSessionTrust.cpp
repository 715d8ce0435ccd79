// The trust set-up of RySslSession: which certificate authorities a client
// context believes.
#include "core/io/RySslSession.h"

#include "core/platform/fs/FileStatus.h"
#include "core/platform/fs/FileStreamBuffer.h"
#include "core/platform/fs/FileTimes.h"
#include "core/platform/proc/ExecutablePath.h"
#include "core/platform/proc/SecureEnvironment.h"
#include "core/types/RyBase64.h"

#include <memory>
#include <sstream>

#ifndef RY_SSL_SYSTEM_BUNDLES_TEXT
// The build may define its own list, with '|' between the paths; splitBuildList() takes it apart.
#define RY_SSL_SYSTEM_BUNDLES_TEXT "/etc/ssl/certs/ca-certificates.crt"
#endif
#ifndef RY_SSL_FALLBACK_CA_FILE_TEXT
#define RY_SSL_FALLBACK_CA_FILE_TEXT ""
#endif
#ifndef RY_SSL_FALLBACK_CA_DIR_TEXT
#define RY_SSL_FALLBACK_CA_DIR_TEXT ""
#endif

namespace {

// Relative to the program's folder. The order here is the order in which they are loaded and in
// which their labels appear in the diagnostic.
const char* const kCandidateFiles[] = {"certs/ca-bundle.pem", "certs/ca-bundle.crt", "certs/cacert.pem",
                                       "certs/cert.pem",      "ssl/cert.pem",        "ca-bundle.pem",
                                       "ca-bundle.crt",       "cacert.pem",          "cert.pem"};
const char* const kCandidateDirectories[] = {"certs", "ssl/certs", "ca"};

// A distribution bundle is a few hundred kilobytes; anything past this is
// not a bundle and is not read.
constexpr std::uint64_t kMaxBundleBytes = 64ull << 20;

// Builds the list shown in the failure text, for example "openssl-defaults failed;
// windows-system-store unavailable".
void appendLabel(std::string& diagnostic, const std::string& label)
{
    if (label.empty())
        return;
    if (!diagnostic.empty())
        diagnostic += "; ";
    diagnostic += label;
}

bool isFilePath(const std::string& path)
{
    return !path.empty() && ry::plat::isNonDirectory(path);
}

bool isDirectoryPath(const std::string& path)
{
    return !path.empty() && ry::plat::isDirectory(path);
}

std::string slashes(std::string text)
{
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    return text;
}

// The DER bytes of every "CERTIFICATE" block of a PEM text, in order.
std::vector<std::vector<std::uint8_t>> pemCertificates(const std::string& text)
{
    // Only this exact marker starts a block, so keys and other PEM types in the same file are
    // passed over, as is text between blocks.
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    static const std::string end = "-----END CERTIFICATE-----";
    std::vector<std::vector<std::uint8_t>> blocks;
    std::size_t at = 0;
    while ((at = text.find(begin, at)) != std::string::npos) {
        const std::size_t bodyStart = at + begin.size();
        const std::size_t bodyEnd = text.find(end, bodyStart);
        // A block without its end line, as in a file cut short, ends the scan; the complete blocks
        // before it are still returned.
        if (bodyEnd == std::string::npos)
            break;
        std::string body;
        body.reserve(bodyEnd - bodyStart);
        for (std::size_t i = bodyStart; i < bodyEnd; ++i) {
            const char c = text[i];
            if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
                body += c;
        }
        blocks.push_back(base64DecodeBytes(body));
        at = bodyEnd + end.size();
    }
    return blocks;
}

// Appends one length-prefixed field, so no path can pose as two.
void appendKeyField(std::string& key, const std::string& field)
{
    // The fields "a", "bc" give "1:a2:bc" while "ab", "c" give "2:ab1:c"; without the lengths both
    // would read "abc".
    key += std::to_string(field.size());
    key += ':';
    key += field;
}

// A path and what stands there now: its size and last write for a file, its
// last write for a folder (a new hash link changes it), nothing when absent.
void appendSourceField(std::string& key, const std::string& path)
{
    // A file "/a" of 10 bytes last written at 5 gives "2:/a10@5;", an absent one "2:/a-;" and an
    // empty path just "0:". A source that appears, disappears or is rewritten therefore changes
    // the key, and with it the cached context a set-up finds.
    appendKeyField(key, path);
    if (path.empty())
        return;
    ry::plat::FileTimes times;
    if (ry::plat::readFileTimes(path, times) != 0) {
        key += "-;";
        return;
    }
    key += std::to_string(ry::plat::fileSize(path));
    key += '@';
    key += std::to_string(times.lastWrite);
    key += ';';
}

std::vector<std::string> splitBuildList(const std::string& text)
{
    std::vector<std::string> entries;
    std::size_t start = 0;
    // `<=` lets a text ending in '|' run one last round at its very end, where substr is still
    // valid and yields an empty entry that is dropped. "a||b" gives "a" and "b", and an empty text
    // gives no entries.
    while (start <= text.size()) {
        const std::size_t bar = text.find('|', start);
        std::string entry = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (!entry.empty())
            entries.push_back(std::move(entry));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    return entries;
}

}  // namespace

std::vector<std::string> RySslSession::buildSystemBundles()
{
    return splitBuildList(RY_SSL_SYSTEM_BUNDLES_TEXT);
}

std::string RySslSession::buildFallbackCaFile()
{
    return RY_SSL_FALLBACK_CA_FILE_TEXT;
}

std::string RySslSession::buildFallbackCaDir()
{
    return RY_SSL_FALLBACK_CA_DIR_TEXT;
}

// "/opt/app/tool" gives "/opt/app". Both "tool" and "/tool" give "", which the candidate lists
// take as no known program folder.
std::string RySslSession::directoryOfPath(const std::string& path)
{
    const std::string normal = slashes(path);
    const std::size_t slash = normal.rfind('/');
    if (slash == std::string::npos)
        return {};
    return normal.substr(0, slash);
}

std::string RySslSession::executableDirectory()
{
    return directoryOfPath(ry::plat::executablePath());
}

std::optional<std::string> RySslSession::secureEnvironmentValue(const char* name)
{
    return ry::plat::secureEnvironmentValue(name);
}

// An unset variable and one set to an empty text look the same to the callers: both mean no
// source.
std::string RySslSession::environmentValue_(const char* name) const
{
    if (!trust_.environment)
        return {};
    return trust_.environment(name).value_or(std::string());
}

// "C:\app" and "certs/cert.pem" give "C:/app/certs/cert.pem". An empty base returns `relative`
// unchanged, so callers that need a fixed folder have to rule that out first.
RyString RySslSession::joinPath(const RyString& base, const RyString& relative)
{
    if (base.isEmpty())
        return relative;
    std::string joined = slashes(base.toStdString());
    if (joined.back() != '/')
        joined += '/';
    joined += slashes(relative.toStdString());
    return RyString(joined);
}

RyList<RyString> RySslSession::candidateBundleFiles() const
{
    RyList<RyString> candidates;
    const std::string program = trust_.programDirectory ? trust_.programDirectory() : std::string();
    // Without this, joinPath() would return the bare relative names, and those would be looked up
    // in the current folder.
    if (program.empty())
        return candidates;
    for (const char* relative : kCandidateFiles)
        candidates.append(joinPath(RyString(program), RyString(relative)));
    return candidates;
}

RyList<RyString> RySslSession::candidateBundleDirectories() const
{
    RyList<RyString> candidates;
    const std::string program = trust_.programDirectory ? trust_.programDirectory() : std::string();
    if (program.empty())
        return candidates;
    for (const char* relative : kCandidateDirectories)
        candidates.append(joinPath(RyString(program), RyString(relative)));
    return candidates;
}

// Has to cover the sources configureTrust() reads: one added there but not here would let a set-up
// reuse a context loaded under other conditions. The "file:" and "sources:" prefixes keep the two
// kinds of set-up apart. Bundles beside the program are included although they are read only as a
// last resort, since whether they get used is not known yet.
std::string RySslSession::trustKey_(const RyString& caFile) const
{
    std::string key;
    if (!caFile.isEmpty()) {
        key = "file:";
        appendSourceField(key, caFile.toStdString());
        return key;
    }
    key = "sources:";
    // OpenSSL's default paths follow these two variables.
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "RY_SSL_CA_FILE", "RY_SSL_CA_DIR"})
        appendSourceField(key, environmentValue_(name));
    for (const std::string& bundle : trust_.systemBundles)
        appendSourceField(key, bundle);
    // Ends the system bundle list, whose length varies, before the fixed fallback fields begin.
    key += '|';
    appendSourceField(key, trust_.fallbackCaFile);
    appendSourceField(key, trust_.fallbackCaDir);
    for (const RyString& path : candidateBundleFiles())
        appendSourceField(key, path.toStdString());
    for (const RyString& path : candidateBundleDirectories())
        appendSourceField(key, path.toStdString());
    return key;
}

// Works on context_ and must run before the context is shared or used for a connection. A given CA
// file decides alone: if it is missing or refused the set-up fails, with no fall back to the other
// sources, so a caller that pins an authority does not end up trusting more than that.
bool RySslSession::configureTrust(const RyString& caFile)
{
    if (!api_ || !context_)
        return fail_("No trusted CA certificates available");
    if (!caFile.isEmpty()) {
        const std::string path = caFile.toStdString();
        if (!isFilePath(path)) {
            lastError_ = RyString("Failed to load CA file: " + path + " (file not found)");
            return false;
        }
        if (api_->SSL_CTX_load_verify_locations
            && api_->SSL_CTX_load_verify_locations(context_, path.c_str(), nullptr) == 1)
            return true;
        std::string text = "Failed to load CA file: " + path;
        const RyString details = errorDetails();
        if (!details.isEmpty())
            text += " " + details.toStdString();
        lastError_ = RyString(text);
        // errorDetails() took only the oldest entry; the rest must not be left for the next TLS
        // call.
        clearErrors_();
        return false;
    }

    std::string diagnostic;
    // Each step is stored in its own variable, because a chain of || would stop at the first
    // success and skip the sources after it.
    const bool defaults = loadDefaultPaths_(diagnostic);
    const bool system = loadSystemStores_(diagnostic);
    const bool fallbacks = loadFallbackLocations_(diagnostic, defaults || system);
    if (defaults || system || fallbacks)
        return true;
    std::string text = "No trusted CA certificates available";
    if (!diagnostic.empty())
        text += " (" + diagnostic + ")";
    lastError_ = RyString(text);
    return false;
}

bool RySslSession::loadDefaultPaths_(std::string& diagnostic)
{
    if (!api_->SSL_CTX_set_default_verify_paths) {
        appendLabel(diagnostic, "openssl-defaults unavailable");
        return false;
    }
    if (api_->SSL_CTX_set_default_verify_paths(context_) == 1) {
        appendLabel(diagnostic, "openssl-defaults");
        return true;
    }
    clearErrors_();
    appendLabel(diagnostic, "openssl-defaults failed");
    return false;
}

// Loads all the bundles that exist, not just the first, and reports them under a single label. One
// bundle with one accepted certificate is enough for success.
bool RySslSession::loadSystemStores_(std::string& diagnostic)
{
    bool any = false;
    for (const std::string& bundle : trust_.systemBundles) {
        if (isFilePath(bundle) && loadSystemStore_(bundle))
            any = true;
    }
    // The label names the platform's own store, whatever backs it; log
    // readers match it as it stands.
    appendLabel(diagnostic, any ? "windows-system-store" : "windows-system-store unavailable");
    return any;
}

bool RySslSession::loadSystemStore_(const std::string& bundlePath)
{
    if (!context_ || !api_->SSL_CTX_get_cert_store || !api_->d2i_X509 || !api_->X509_STORE_add_cert
        || !api_->X509_free)
        return false;
    // The limit is 67108864 bytes; a file of exactly that size is still read. Checked before
    // opening, as the content is then held in memory as a whole.
    if (ry::plat::fileSize(bundlePath) > kMaxBundleBytes)
        return false;
    // Opened close-on-exec: a child started meanwhile must not inherit it.
    std::unique_ptr<std::filebuf> file = ry::plat::openFileStreamBuffer(bundlePath, ry::plat::FileStreamMode::Read);
    if (!file)
        return false;
    std::ostringstream content;
    content << file.get();
    // Borrowed: the store belongs to the context and must not be freed here.
    RyOpenSslApi::X509_STORE* store = api_->SSL_CTX_get_cert_store(context_);
    if (!store)
        return false;
    int added = 0;
    for (const auto& der : pemCertificates(content.str())) {
        // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets a copy
        // instead of the vector's own pointer.
        const unsigned char* cursor = der.data();
        RyOpenSslApi::X509* certificate = api_->d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
        // One block that does not parse is skipped, so a damaged entry does not cost the rest of
        // the bundle. Its errors are cleared so that they do not turn up in a later failure text.
        if (!certificate) {
            clearErrors_();
            continue;
        }
        if (api_->X509_STORE_add_cert(store, certificate) == 1)
            ++added;
        else
            clearErrors_();
        // The store takes its own reference when it accepts a certificate, so this one is released
        // whether or not the add worked.
        api_->X509_free(certificate);
    }
    return added > 0;
}

// `|=` evaluates its right side even when `any` is already true, so the configured locations are
// all tried. The result covers only what was loaded here; `anyLoaded` just decides whether the
// bundles beside the program may be used.
bool RySslSession::loadFallbackLocations_(std::string& diagnostic, bool anyLoaded)
{
    bool any = false;
    if (!trust_.fallbackCaFile.empty())
        any |= loadLocation_(trust_.fallbackCaFile, "", "fallback-ca-file", diagnostic);
    if (!trust_.fallbackCaDir.empty())
        any |= loadLocation_("", trust_.fallbackCaDir, "fallback-ca-dir", diagnostic);
    const std::string envFile = environmentValue_("RY_SSL_CA_FILE");
    if (!envFile.empty())
        any |= loadLocation_(envFile, "", "env RY_SSL_CA_FILE", diagnostic);
    const std::string envDir = environmentValue_("RY_SSL_CA_DIR");
    if (!envDir.empty())
        any |= loadLocation_("", envDir, "env RY_SSL_CA_DIR", diagnostic);

    // Bundles beside the program are a last resort: a file planted there
    // must never add an authority to a trust that already works.
    if (anyLoaded || any)
        return any;
    for (const RyString& path : candidateBundleFiles())
        any |= loadLocation_(path.toStdString(), "", "bundle:" + path.toStdString(), diagnostic);
    for (const RyString& path : candidateBundleDirectories())
        any |= loadLocation_("", path.toStdString(), "bundle-dir:" + path.toStdString(), diagnostic);
    return any;
}

// Callers fill either `file` or `directory`; the empty one is passed to OpenSSL as null, meaning
// not given. A path that is absent or of the wrong kind returns false without a label, so the
// diagnostic names only locations that were found: "<label>" when loaded, "<label> failed" when
// OpenSSL refused it, "<label> unavailable" when the entry point is missing.
bool RySslSession::loadLocation_(const std::string& file, const std::string& directory, const std::string& label,
                                 std::string& diagnostic)
{
    if (!file.empty() && !isFilePath(file))
        return false;
    if (!directory.empty() && !isDirectoryPath(directory))
        return false;
    if (!api_->SSL_CTX_load_verify_locations) {
        appendLabel(diagnostic, label + " unavailable");
        return false;
    }
    if (api_->SSL_CTX_load_verify_locations(context_, file.empty() ? nullptr : file.c_str(),
                                            directory.empty() ? nullptr : directory.c_str())
        == 1) {
        appendLabel(diagnostic, label);
        return true;
    }
    clearErrors_();
    appendLabel(diagnostic, label + " failed");
    return false;
}
