/*
 * Keeps each secret as a sealed file whose folder comes from the handle's three sanitised names
 * and whose file name comes from the key. Storing prepares the private folder, seals the text
 * through the protector and then replaces the file; loading runs the same chain backwards and
 * reports whether the file was absent or merely unusable. Sealing and opening must agree on the
 * entropy text and on the data folder passed to the protector, so both build them the same way.
 * Paths are worked out anew on each call, and the one piece of shared state is the test protector
 * pointer.
 */
#include "core/fs/RyVolt.h"

#include "core/fs/RyDirFunctions.h"
#include "core/fs/RyDirPlatform.h"
#include "core/fs/RyFileInfoPlatform.h"
#include "core/fs/RyStandardPaths.h"
#include "core/platform/crypto/SecretProtector.h"
#include "core/platform/fs/SecretFile.h"

#include <atomic>
#include <cerrno>

namespace {

// Null means the system protector. The release store and the acquire load pair up, so a thread
// that sees the pointer also sees the object behind it as it was fully built.
std::atomic<ry::plat::SecretProtector*> gTestProtector{nullptr};

ry::plat::SecretProtector& protector()
{
    ry::plat::SecretProtector* chosen = gTestProtector.load(std::memory_order_acquire);
    return chosen != nullptr ? *chosen : ry::plat::SecretProtector::system();
}

void setError(RyString* error, const char* message)
{
    if (error != nullptr)
        *error = message;
}

void clearError(RyString* error)
{
    if (error != nullptr)
        error->clear();
}

// Spelled out as ASCII ranges instead of isalnum, so the locale has no say and bytes above 0x7F
// fail whether char is signed or not.
bool isSafeByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
           || c == '_';
}

// The service folder is made like any other and then narrowed, so a folder
// made earlier with wider bits is private too.
bool makePrivateDirectory(const RyString& folder, RyString* error)
{
    // The narrowing runs on every call, not just after creation, and its failure counts as failure
    // of the whole step.
    if (!ensureDirectoryExists(folder, true)
        || !ry::plat::restrictFolderToOwner(RyDirPlatform::instance().toLongPath(folder).view())) {
        setError(error, "Unable to create RyVolt directory");
        return false;
    }
    clearError(error);
    return true;
}

}  // namespace

RyString toHex16(std::uint64_t value)
{
    return RyString(formatHex64(value));
}

void secureClear(RyString& text)
{
    // The wipe has to come first: after clear() the size is 0 and no byte would be overwritten.
    ry::plat::secureWipe(text.data(), text.size());
    text.clear();
}

bool ensureVoltDirectory(const RyString& folder, RyString* error)
{
    return makePrivateDirectory(folder, error);
}

void RyVolt::TEST_setProtector(ry::plat::SecretProtector* chosen) noexcept
{
    gTestProtector.store(chosen, std::memory_order_release);
}

// The parts are sanitised once here, and folder and entropy use only these forms. Names that
// sanitise alike, such as "a b" and "a_b", therefore address the same secrets.
RyVolt::RyVolt(const RyString& organisation, const RyString& application, const RyString& service)
    : organisation_(sanitizeComponent_(organisation))
    , application_(sanitizeComponent_(application))
    , service_(sanitizeComponent_(service))
{
}

RyString RyVolt::sanitizeComponent_(const RyString& text)
{
    std::string out = text.trimmed().toStdString();
    for (char& c : out) {
        if (!isSafeByte(c))
            c = '_';
    }
    // Dropping leading dots, after the replacement has removed separators, keeps a part from being
    // "." or ".." and so from climbing out of its folder. " ../x y" is trimmed, becomes ".._x_y"
    // and ends as "_x_y"; "..." loses everything and becomes "default".
    const std::size_t firstKept = out.find_first_not_of('.');
    out.erase(0, firstKept == std::string::npos ? out.size() : firstKept);
    if (out.empty())
        return RyString("default");
    return RyString(std::move(out));
}

// Unlike RyStandardPaths::joinPath, this treats a side of only blanks as empty and converts a real
// join to the long form. When one side is blank the other is returned as given, unconverted.
RyString RyVolt::joinPath_(const RyString& left, const RyString& right)
{
    if (left.trimmed().isEmpty())
        return right;
    if (right.trimmed().isEmpty())
        return left;
    RyString joined = left;
    if (!joined.endsWith('/') && !joined.endsWith('\\'))
        joined += '/';
    joined += right;
    return RyDirPlatform::instance().toLongPath(joined);
}

RyString RyVolt::serviceDirectory_() const
{
    // In test mode writableLocation answers below the test base, so secrets stored then stay apart
    // from the user's real ones.
    RyString base = RyStandardPaths::writableLocation(RyStandardPaths::ApplicationData);
    if (base.isEmpty())
        base = RyStandardPaths::writableLocation(RyStandardPaths::ApplicationConfig);
    if (base.isEmpty())
        base = RyStandardPaths::writableLocation(RyStandardPaths::Home);
    RyString folder = joinPath_(base, organisation_);
    folder = joinPath_(folder, application_);
    folder = joinPath_(folder, RyString("volt"));
    return joinPath_(folder, service_);
}

RyString RyVolt::fileName_(const RyString& key) const
{
    std::string name = sanitizeComponent_(key).toStdString();
    // The cut bounds the name: 48 characters, the dash, 16 hex digits and ".volt" come to at most
    // 70 bytes.
    if (name.size() > 48)
        name.resize(48);
    name += '-';
    // The hash covers the raw key, not the sanitised or shortened one. "a/b" and "a_b" both begin
    // "a_b-" but get different digits, as do long keys that share their first 48 characters.
    // Changing the cut, the hash or the suffix would leave existing files unfindable.
    name += formatHex64(ryFnv1a64(key.view()));
    name += ".volt";
    return RyString(std::move(name));
}

RyString RyVolt::filePath_(const RyString& key) const
{
    return joinPath_(serviceDirectory_(), fileName_(key));
}

std::string RyVolt::entropy_() const
{
    std::string entropy;
    // The extra 2 is for the two '|' marks. Sanitised parts cannot contain '|', so two different
    // triples never produce the same text. Altering the layout would stop files already sealed
    // from opening.
    entropy.reserve(organisation_.size() + application_.size() + service_.size() + 2);
    entropy.append(organisation_.view()).append("|").append(application_.view()).append("|").append(
        service_.view());
    return entropy;
}

bool RyVolt::ensureDirectory_(RyString* error) const
{
    return makePrivateDirectory(serviceDirectory_(), error);
}

bool RyVolt::protect_(const RyString& plain, std::string& blob, RyString* error) const
{
    const RyString dataFolder = RyStandardPaths::writableLocation(RyStandardPaths::ApplicationLocalData);
    // The switch has no default, so a compiler can warn when an outcome is added. Failed leaves by
    // break and shares the general message below, which also catches any unlisted value.
    switch (protector().protect(dataFolder.view(), plain.view(), entropy_(), blob)) {
    case ry::plat::SecretOutcome::Ok:
        clearError(error);
        return true;
    case ry::plat::SecretOutcome::Unavailable:
        setError(error, "CryptProtectData unavailable");
        return false;
    case ry::plat::SecretOutcome::Failed:
        break;
    }
    setError(error, "CryptProtectData failed");
    return false;
}

bool RyVolt::unprotect_(const std::string& blob, std::string& plain, RyString* error) const
{
    // Must be the same location protect_ uses, since the master key is looked up beneath it.
    const RyString dataFolder = RyStandardPaths::writableLocation(RyStandardPaths::ApplicationLocalData);
    switch (protector().unprotect(dataFolder.view(), blob, entropy_(), plain)) {
    case ry::plat::SecretOutcome::Ok:
        clearError(error);
        return true;
    case ry::plat::SecretOutcome::Unavailable:
        setError(error, "CryptUnprotectData unavailable");
        return false;
    case ry::plat::SecretOutcome::Failed:
        break;
    }
    setError(error, "CryptUnprotectData failed");
    return false;
}

bool RyVolt::writeSecretFile_(const RyString& path, const std::string& blob, RyString* error)
{
    switch (ry::plat::writeSecretFile(path.view(), blob)) {
    case ry::plat::SecretFileWrite::Ok:
        clearError(error);
        return true;
    case ry::plat::SecretFileWrite::OpenFailed:
        setError(error, "Unable to open Windows secret file");
        return false;
    case ry::plat::SecretFileWrite::WriteFailed:
        break;
    }
    setError(error, "Unable to write Windows secret file");
    return false;
}

bool RyVolt::readSecretFile_(const RyString& path, std::string& blob, RyString* error, bool* missing)
{
    // Only a failed open with ENOENT counts as missing; a refused open, for example, does not. The
    // flag is set before the switch so that every return path has answered it. Unlike error,
    // missing is dereferenced unconditionally and must not be null.
    int errorNumber = 0;
    const ry::plat::SecretFileRead outcome = ry::plat::readSecretFile(path.view(), blob, &errorNumber);
    *missing = outcome == ry::plat::SecretFileRead::OpenFailed && errorNumber == ENOENT;
    switch (outcome) {
    case ry::plat::SecretFileRead::Ok:
        clearError(error);
        return true;
    case ry::plat::SecretFileRead::OpenFailed:
        setError(error, "Unable to open Windows secret file");
        return false;
    case ry::plat::SecretFileRead::SizeFailed:
        setError(error, "Unable to read Windows secret file size");
        return false;
    case ry::plat::SecretFileRead::ReadFailed:
        break;
    }
    setError(error, "Unable to read Windows secret file");
    return false;
}

bool RyVolt::store(const RyString& key, const RyString& secret, RyString* error) const
{
    if (!ensureDirectory_(error))
        return false;
    // The protector reads the secret in place, so no copy of it is made here.
    std::string blob;
    if (!protect_(secret, blob, error))
        return false;
    // The result is held in a variable so the sealed bytes are wiped whether or not the write
    // worked.
    const bool written = writeSecretFile_(filePath_(key), blob, error);
    ry::plat::secureWipe(blob);
    return written;
}

bool RyVolt::load(const RyString& key, RyString& secret, RyString* error) const
{
    // Folds Missing and Unreadable into false; callers that would create a new secret on failure
    // need loadChecked to tell them apart.
    return loadChecked(key, secret, error) == LoadStatus::Loaded;
}

RyVolt::LoadStatus RyVolt::loadChecked(const RyString& key, RyString& secret, RyString* error) const
{
    // Emptied before anything can fail, so no early return leaves the caller holding an earlier
    // secret.
    secureClear(secret);
    // A folder that cannot be made answers Unreadable, not Missing, because nothing is then known
    // about the key's file.
    if (!ensureDirectory_(error))
        return LoadStatus::Unreadable;
    std::string blob;
    bool missing = false;
    if (!readSecretFile_(filePath_(key), blob, error, &missing))
        return missing ? LoadStatus::Missing : LoadStatus::Unreadable;
    std::string plain;
    const bool opened = unprotect_(blob, plain, error);
    // Wiped before the outcome is tested, so both branches are covered.
    ry::plat::secureWipe(blob);
    if (!opened) {
        // Opening may have put some bytes into the buffer before it failed, so it is wiped on this
        // path too.
        ry::plat::secureWipe(plain);
        return LoadStatus::Unreadable;
    }
    // Moving hands over the one buffer the protector filled, so no second
    // copy of the secret is ever made.
    secret = RyString(std::move(plain));
    clearError(error);
    return LoadStatus::Loaded;
}

bool RyVolt::remove(const RyString& key, RyString* error) const
{
    if (!ensureDirectory_(error))
        return false;
    if (!ry::plat::removeSecretFile(filePath_(key).view())) {
        setError(error, "Unable to remove Windows secret file");
        return false;
    }
    clearError(error);
    return true;
}

bool RyVolt::contains(const RyString& key) const
{
    // True says nothing about whether the secret opens: a damaged file, or one sealed for another
    // triple, counts as present.
    return RyFileInfoPlatform::instance().exists(filePath_(key));
}
