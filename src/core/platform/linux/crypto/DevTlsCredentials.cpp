// Linux back end of makeDevTlsCredentials over libcrypto's current
// interface (EVP keys, X509 builders, PEM texts in memory).
#include "core/platform/crypto/DevTlsCredentials.h"

#include "core/platform/fs/DurableReplace.h"
#include "core/platform/fs/PrivateFile.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace ry::plat {

namespace {

constexpr long kCaDays = 3650;
constexpr long kLeafDays = 397;
// A leaf with this many days or fewer left is replaced: one issued for 397 days is reused for
// about 367.
constexpr int kRenewDays = 30;

struct KeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
struct CertFree { void operator()(X509* cert) const { X509_free(cert); } };
struct BioFree { void operator()(BIO* bio) const { BIO_free(bio); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// Fails only when the file cannot be opened. An empty file counts as read and gives empty bytes,
// which later fail to parse.
bool readFile(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    bytes = text.str();
    return true;
}

// The data belongs to the BIO and goes away with it, so it is copied out here.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Empty on failure, which write() reports as an error.
std::string certPem(X509* cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
        return {};
    return bioText(bio.get());
}

// No cipher is passed, so the key text is not encrypted; the file's 0600 mode is what guards it.
std::string keyPem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    return bioText(bio.get());
}

// Reads the first certificate in the text only. server.pem holds the leaf followed by the CA, so
// the leaf is what comes back.
Cert parseCert(const std::string& pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key parseKey(const std::string& pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // No passphrase callback: an encrypted key fails instead of prompting.
    return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                   : nullptr);
}

// 16 bytes hold either kind of address, as IPv6 is the longer one.
bool isIpAddress(const std::string& host)
{
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The names a leaf must carry, as X509v3 "subjectAltName" config text.
std::string altNames(const std::vector<std::string>& hosts)
{
    std::string text;
    for (const std::string& host : hosts) {
        // Commas and line breaks separate entries in this syntax, so a host containing one could
        // add names of its own. If no host is left, the text is empty and no leaf is issued.
        if (host.empty() || host.find_first_of(",\n\r") != std::string::npos)
            continue;
        if (!text.empty())
            text += ",";
        text += (isIpAddress(host) ? "IP:" : "DNS:") + host;
    }
    return text;
}

// The CA passes itself as issuer. The key identifiers are worked out from the certificates in the
// context, so the public key must be set first, and the CA needs its subject key identifier before
// a leaf can refer to it.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr)
        return false;
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    // X509_add_ext stores a copy, so this one is freed whether or not it was added.
    X509_EXTENSION_free(extension);
    return added;
}

// Fills in version, random serial, validity, subject and public key. The caller still has to set
// the issuer, add the extensions and sign, in that order, since the signature covers the rest.
Cert newCert(EVP_PKEY* key, const std::string& commonName, long days)
{
    Cert cert(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1)
        return nullptr;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return nullptr;
    // With the top bit clear, the serial's DER form needs no extra zero byte to stay positive:
    // 0x9c becomes 0x1c.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(number);
    if (!serialSet)
        return nullptr;
    // Back-dated a little against clocks of other machines running behind.
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600) == nullptr)
        return nullptr;
    // Points into the certificate, so the entry is added in place and there is nothing to free.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) != 1)
        return nullptr;
    if (X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    return cert;
}

Key newKey()
{
    return Key(EVP_EC_gen("P-256"));
}

// Whether the leaf carries every wanted name and is valid for the renewal
// margin, and was signed by `caKey`.
bool leafIsCurrent(X509* leaf, EVP_PKEY* caKey, const std::vector<std::string>& hosts)
{
    // Checks the signature alone; dates and names follow. A leaf signed by another CA key fails
    // here and is issued again.
    if (X509_verify(leaf, caKey) != 1)
        return false;
    // Given null, this allocates a new time, now plus 30 days, which has to be freed. A failed
    // comparison returns a negative value and so counts as expired.
    ASN1_TIME* margin = X509_gmtime_adj(nullptr, long(kRenewDays) * 24 * 3600);
    const bool lasts = margin != nullptr && ASN1_TIME_compare(X509_get0_notAfter(leaf), margin) > 0;
    ASN1_TIME_free(margin);
    if (!lasts)
        return false;
    for (const std::string& host : hosts) {
        if (host.empty())
            continue;
        // Addresses and DNS names are separate kinds of entry in the certificate, each with its
        // own check. Names the leaf has beyond the wanted ones do not matter.
        const bool found = isIpAddress(host) ? X509_check_ip_asc(leaf, host.c_str(), 0) == 1
                                             : X509_check_host(leaf, host.c_str(), host.size(), 0, nullptr) == 1;
        if (!found)
            return false;
    }
    return true;
}

// Empty bytes mean that the PEM conversion failed; refusing them keeps an existing file from being
// replaced by an empty one.
bool write(const std::string& path, const std::string& bytes, unsigned mode, std::string& error)
{
    if (bytes.empty() || !replaceFileDurably(path, bytes, mode)) {
        error = "Cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace

// Loads or creates the CA, then keeps the leaf on disk if it still fits `hosts`, or issues a new
// one. Calling it again with the same usable hosts leaves the files alone until the renewal
// margin. Each false return sets `error`.
bool makeDevTlsCredentials(const std::string& folder, const std::vector<std::string>& hosts, std::string& error)
{
    if (!preparePrivateFolder(folder)) {
        error = "Cannot write " + folder;
        return false;
    }
    const std::string caCertPath = folder + "/ca.pem";
    const std::string caKeyPath = folder + "/ca.key";
    const std::string leafPath = folder + "/server.pem";
    const std::string leafKeyPath = folder + "/server.key";

    std::string caCertText;
    std::string caKeyText;
    Cert ca;
    Key caKey;
    // Both reads run before the test, so a lone certificate or key still counts as an existing CA
    // and ends in an error, not in a new CA.
    const bool haveCertFile = readFile(caCertPath, caCertText);
    const bool haveKeyFile = readFile(caKeyPath, caKeyText);
    if (haveCertFile || haveKeyFile) {
        // A CA that agents may already trust is never replaced behind their back.
        ca = parseCert(caCertText);
        caKey = parseKey(caKeyText);
        if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1) {
            // Names the certificate if it did not parse; otherwise the key, which is missing,
            // unreadable or does not match.
            error = "Cannot read CA " + (ca ? caKeyPath : caCertPath);
            return false;
        }
    } else {
        caKey = newKey();
        ca = caKey ? newCert(caKey.get(), "Halvo development CA", kCaDays) : nullptr;
        // The CA is its own issuer. pathlen:0 lets it sign leaves but no further CA below it.
        if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
            !addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
            !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
            !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
            X509_sign(ca.get(), caKey.get(), EVP_sha256()) <= 0) {
            error = "Certificate generation failed";
            return false;
        }
        // The key first: a CA file without its key would be refused above.
        if (!write(caKeyPath, keyPem(caKey.get()), 0600, error) ||
            !write(caCertPath, certPem(ca.get()), 0644, error))
            return false;
        caCertText = certPem(ca.get());
    }

    std::string leafText;
    std::string leafKeyText;
    // Unlike the CA, a leaf that is missing, unreadable or mismatched is no error: control falls
    // through and a new pair is made.
    if (readFile(leafPath, leafText) && readFile(leafKeyPath, leafKeyText)) {
        Cert leaf = parseCert(leafText);
        Key leafKey = parseKey(leafKeyText);
        if (leaf && leafKey && X509_check_private_key(leaf.get(), leafKey.get()) == 1 &&
            leafIsCurrent(leaf.get(), caKey.get(), hosts))
            return true;
    }

    Key leafKey = newKey();
    Cert leaf = leafKey ? newCert(leafKey.get(), hosts.empty() ? "localhost" : hosts.front(), kLeafDays) : nullptr;
    const std::string names = altNames(hosts);
    if (!leaf || names.empty() || X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get())) != 1 ||
        !addExtension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
        !addExtension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !addExtension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        !addExtension(leaf.get(), ca.get(), NID_subject_alt_name, names) ||
        X509_sign(leaf.get(), caKey.get(), EVP_sha256()) <= 0) {
        error = "Certificate generation failed";
        return false;
    }
    // The key before the chain: a service starting in between fails on a
    // mismatch and is started again, instead of serving a key it lost.
    return write(leafKeyPath, keyPem(leafKey.get()), 0600, error) &&
        write(leafPath, certPem(leaf.get()) + caCertText, 0644, error);
}

}  // namespace ry::plat
