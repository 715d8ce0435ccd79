// SecretProtector over a per-user master key file and OpenSSL's AES-256-GCM.
#include "core/platform/crypto/SecretProtector.h"

#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/fs/FileOps.h"
#include "core/platform/handle/UniqueFd.h"
#include "core/platform/linux/handle/FdTransfer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace ry::plat {

void secureWipe(void* data, std::size_t size) noexcept
{
    if (data != nullptr && size > 0)
        OPENSSL_cleanse(data, size);
}

void secureWipe(std::string& text) noexcept
{
    // Growing to the capacity never reallocates, so the bytes past the size
    // (left from earlier, longer content) are wiped in the same buffer.
    text.resize(text.capacity());
    secureWipe(text.data(), text.size());
    text.clear();
}

namespace {

constexpr char kMagic[4] = {'R', 'Y', 'V', '1'};
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kOverhead = sizeof(kMagic) + kNonceSize + kTagSize;
constexpr const char* kFolderName = "RyVolt";
constexpr const char* kKeyName = "master.key";
// EVP takes int lengths; secrets are small, and the bound keeps every size
// computation far from overflow.
constexpr std::size_t kMaxSecret = 64u * 1024u * 1024u;

// Key bytes that wipe themselves however the scope is left.
struct MasterKey {
    std::array<std::uint8_t, kKeySize> bytes{};
    ~MasterKey() { secureWipe(bytes.data(), bytes.size()); }
};

enum class KeyRead { Ok, Missing, Refused };

// Opens the key folder without following a link in its last component.
UniqueFd openKeyFolder(const std::string& folder) noexcept
{
    return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Reads and checks the key relative to the key folder. A key that exists but
// is a link, belongs to someone else, is open to the group or others, or has
// the wrong size is refused: it no longer binds the secrets to this user.
KeyRead readKeyAt(int folderFd, MasterKey& key) noexcept
{
    UniqueFd fd(::openat(folderFd, kKeyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return errno == ENOENT ? KeyRead::Missing : KeyRead::Refused;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return KeyRead::Refused;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0
        || st.st_size != static_cast<off_t>(kKeySize))
        return KeyRead::Refused;
    if (detail::readExactly(fd.get(), key.bytes.data(), key.bytes.size()) != 0)
        return KeyRead::Refused;
    return KeyRead::Ok;
}

KeyRead readKey(std::string_view dataFolder, MasterKey& key) noexcept
{
    std::string folder;
    try {
        folder.assign(dataFolder);
        folder.append("/").append(kFolderName);
    } catch (const std::bad_alloc&) {
        return KeyRead::Refused;
    }
    UniqueFd dir = openKeyFolder(folder);
    if (!dir)
        return errno == ENOENT ? KeyRead::Missing : KeyRead::Refused;
    return readKeyAt(dir.get(), key);
}

// Makes the key once: the bytes go to a private temporary file that is made
// durable first and then published with link(2), which never replaces. The
// loser of a race gets EEXIST and uses the winner's key.
KeyRead obtainKey(std::string_view dataFolder, MasterKey& key) noexcept
{
    std::string folder;
    try {
        folder.assign(dataFolder);
        if (folder.find('\0') != std::string::npos)
            return KeyRead::Refused;
        if (!makeDirectoryPath(folder))
            return KeyRead::Refused;
        folder.append("/").append(kFolderName);
    } catch (const std::bad_alloc&) {
        return KeyRead::Refused;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return KeyRead::Refused;
    UniqueFd dir = openKeyFolder(folder);
    if (!dir)
        return KeyRead::Refused;

    const KeyRead existing = readKeyAt(dir.get(), key);
    if (existing != KeyRead::Missing)
        return existing;

    std::uint64_t tag = 0;
    if (!randomBytes(&tag, sizeof tag) || !randomBytes(key.bytes.data(), key.bytes.size()))
        return KeyRead::Refused;
    char tempName[64];
    std::snprintf(tempName, sizeof tempName, "%s.%ld.%016llx.tmp", kKeyName, static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(tag));

    UniqueFd temp(::openat(dir.get(), tempName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!temp)
        return KeyRead::Refused;
    // The umask cannot widen 0600, but a narrower umask would leave the owner
    // unable to read the key back.
    bool written = ::fchmod(temp.get(), 0600) == 0 && detail::writeAll(temp.get(), key.bytes.data(), key.bytes.size()) == 0
                   && ::fsync(temp.get()) == 0;
    temp.reset();
    int linkError = 0;
    if (written && ::linkat(dir.get(), tempName, dir.get(), kKeyName, 0) != 0)
        linkError = errno;
    ::unlinkat(dir.get(), tempName, 0);
    if (!written)
        return KeyRead::Refused;
    if (linkError == EEXIST) {
        secureWipe(key.bytes.data(), key.bytes.size());
        const KeyRead winner = readKeyAt(dir.get(), key);
        return winner == KeyRead::Missing ? KeyRead::Refused : winner;
    }
    if (linkError != 0)
        return KeyRead::Refused;
    ::fsync(dir.get());
    return KeyRead::Ok;
}

struct GcmContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~GcmContext() { EVP_CIPHER_CTX_free(ctx); }
    GcmContext() = default;
    GcmContext(const GcmContext&) = delete;
    GcmContext& operator=(const GcmContext&) = delete;
};

// One GCM pass. `in` and `out` hold `size` bytes; `out` may be `in`.
// Encrypting writes the tag to `tag`; decrypting checks it.
bool runGcm(bool encrypt, const MasterKey& key, const std::uint8_t* nonce, std::string_view aad,
            const std::uint8_t* in, std::size_t size, std::uint8_t* out, std::uint8_t* tag) noexcept
{
    GcmContext c;
    if (c.ctx == nullptr)
        return false;
    EVP_CIPHER_CTX* ctx = c.ctx;
    const int enc = encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1)
        return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1)
        return false;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key.bytes.data(), nonce, enc) != 1)
        return false;
    int produced = 0;
    if (!aad.empty()
        && EVP_CipherUpdate(ctx, nullptr, &produced, reinterpret_cast<const unsigned char*>(aad.data()),
                            static_cast<int>(aad.size()))
               != 1)
        return false;
    std::size_t total = 0;
    if (size > 0) {
        if (EVP_CipherUpdate(ctx, out, &produced, in, static_cast<int>(size)) != 1)
            return false;
        total = static_cast<std::size_t>(produced);
    }
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1)
        return false;
    std::uint8_t finalBlock[16];
    if (EVP_CipherFinal_ex(ctx, finalBlock, &produced) != 1)
        return false;
    total += static_cast<std::size_t>(produced);
    if (total != size)
        return false;
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) != 1)
        return false;
    return true;
}

class SystemSecretProtector final : public SecretProtector {
public:
    SecretOutcome protect(std::string_view dataFolder, std::string_view plain, std::string_view entropy,
                          std::string& blob) noexcept override
    {
        secureWipe(blob);
        if (dataFolder.empty())
            return SecretOutcome::Unavailable;
        if (plain.size() > kMaxSecret || entropy.size() > kMaxSecret)
            return SecretOutcome::Failed;
        MasterKey key;
        if (obtainKey(dataFolder, key) != KeyRead::Ok)
            return SecretOutcome::Unavailable;
        try {
            blob.resize(kOverhead + plain.size());
        } catch (const std::bad_alloc&) {
            return SecretOutcome::Failed;
        }
        auto* bytes = reinterpret_cast<std::uint8_t*>(blob.data());
        std::memcpy(bytes, kMagic, sizeof kMagic);
        std::uint8_t* nonce = bytes + sizeof kMagic;
        std::uint8_t* body = nonce + kNonceSize;
        std::uint8_t* tag = body + plain.size();
        if (!randomBytes(nonce, kNonceSize)
            || !runGcm(true, key, nonce, entropy, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                       body, tag)) {
            secureWipe(blob);
            return SecretOutcome::Failed;
        }
        return SecretOutcome::Ok;
    }

    SecretOutcome unprotect(std::string_view dataFolder, std::string_view blob, std::string_view entropy,
                            std::string& plain) noexcept override
    {
        secureWipe(plain);
        if (dataFolder.empty())
            return SecretOutcome::Unavailable;
        MasterKey key;
        const KeyRead read = readKey(dataFolder, key);
        if (read == KeyRead::Refused)
            return SecretOutcome::Unavailable;
        if (read == KeyRead::Missing)
            return SecretOutcome::Failed;
        if (blob.size() < kOverhead || blob.size() - kOverhead > kMaxSecret || entropy.size() > kMaxSecret
            || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0)
            return SecretOutcome::Failed;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob.data());
        const std::uint8_t* nonce = bytes + sizeof kMagic;
        const std::uint8_t* body = nonce + kNonceSize;
        const std::size_t size = blob.size() - kOverhead;
        std::uint8_t tag[kTagSize];
        std::memcpy(tag, body + size, kTagSize);
        // Sized once: a later growth would leave a copy of the secret in
        // freed memory.
        try {
            plain.resize(size);
        } catch (const std::bad_alloc&) {
            return SecretOutcome::Failed;
        }
        if (!runGcm(false, key, nonce, entropy, body, size, reinterpret_cast<std::uint8_t*>(plain.data()), tag)) {
            secureWipe(plain);
            return SecretOutcome::Failed;
        }
        return SecretOutcome::Ok;
    }
};

}  // namespace

SecretProtector& SecretProtector::system() noexcept
{
    static SystemSecretProtector instance;
    return instance;
}

}  // namespace ry::plat
