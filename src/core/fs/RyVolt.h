// Small secrets (session tokens, keys) of one service of one application,
// each under a key in its own file that only the same user can open.
//
// A handle names the folder "<base>/<organisation>/<application>/volt/<service>"
// (base: the Application Data location, else Application Config, else Home;
// the three texts sanitised as by sanitizeComponent_). A key's file there is
// the first 48 characters of the sanitised key, "-", toHex16 of ryFnv1a64 of
// the key exactly as given, and ".volt". The file holds the secret sealed by
// the platform's secret protector under the user's master key (kept below the
// Application Local Data location), bound to the entropy text
// "<organisation>|<application>|<service>", so a file moved to another
// triple, or to another user, does not open. Files are mode 0600 in a 0700
// folder and are replaced atomically: a failed store leaves the earlier
// secret whole. There is never a clear-text fallback.
//
// The protection equals the permissions of the user's master key file: root,
// or anyone who copies both that key and the files, can read the secrets.
//
// Every operation answers bool and, when `error` is not null, empties it on
// success or sets the message of the failing step:
//   "Unable to create RyVolt directory"        the service folder cannot be made
//   "CryptProtectData unavailable"              no usable master key (store)
//   "CryptProtectData failed"                   sealing failed
//   "CryptUnprotectData unavailable"            the master key is unusable (load)
//   "CryptUnprotectData failed"                 the file does not open: other
//                                               triple, other user, damaged
//   "Unable to open Windows secret file"        missing file, or the new file
//                                               cannot be made
//   "Unable to write Windows secret file"       a later step of the replacement
//   "Unable to read Windows secret file size"   the size cannot be read
//   "Unable to read Windows secret file"        a read failed
//   "Unable to remove Windows secret file"      the file cannot be deleted
// Nothing is logged or thrown (allocation failure aside), and no message
// carries secret bytes. Every copy of a secret or a sealed file the
// operations make is wiped before its memory is released.
//
// Threads: a handle is an immutable value and may be used from several
// threads; there are no locks, so callers serialise work on one key. Readers
// racing with a store see the old or the new file whole.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <string>

namespace ry::plat {
class SecretProtector;
}

class RyVolt {
public:
    RyVolt(const RyString& organisation, const RyString& application, const RyString& service);

    // Seals `secret` and replaces the key's file with it. Creates the service
    // folder (0700) and, on first use, the master key.
    bool store(const RyString& key, const RyString& secret, RyString* error = nullptr) const;

    // Empties `secret`, creates the service folder (even for reading), then
    // reads and opens the key's file into `secret`. A key never stored gives
    // false with "Unable to open Windows secret file". On failure `secret`
    // stays empty. Never creates a master key.
    bool load(const RyString& key, RyString& secret, RyString* error = nullptr) const;

    // What loadChecked found: the secret, no file at all, or a file that is
    // there but does not give its secret.
    enum class LoadStatus { Loaded, Missing, Unreadable };

    // load() with the answer a caller that makes a new secret needs: Missing
    // only when no file stands at the key's path (the one case where making a
    // new secret loses nothing), Unreadable for everything else that fails
    // (a file that cannot be read or opened, damaged, sealed for another
    // triple or user, an unusable master key, a service folder that cannot be
    // made). `secret` and `error` as load() leaves them.
    [[nodiscard]] LoadStatus loadChecked(const RyString& key, RyString& secret, RyString* error = nullptr) const;

    // Whether anything stands at the key's file path; the file is neither
    // opened nor read, and no folder is created. A caller that would make a
    // new secret tells "never stored" from "stored but not readable" with it.
    bool contains(const RyString& key) const;

    // Creates the service folder, then deletes the key's file; a file that is
    // not there counts as removed (true).
    bool remove(const RyString& key, RyString* error = nullptr) const;

    // The file name of `key` (no folder).
    RyString fileName_(const RyString& key) const;

    // The sanitised parts the handle was made with.
    const RyString& organisation() const noexcept { return organisation_; }
    const RyString& application() const noexcept { return application_; }
    const RyString& service() const noexcept { return service_; }

    // The file-system-safe form of a text: trimmed of blanks, tabs, line
    // feeds and carriage returns; every byte other than A-Z, a-z, 0-9, '-',
    // '.', '_' replaced by '_' (each byte of a multi-byte character); leading
    // dots removed; "default" when nothing is left.
    static RyString sanitizeComponent_(const RyString& text);

    // Test hook: every handle seals and opens through `protector` instead of
    // the system's until it is called again with nullptr. Not for use while
    // other threads store or load.
    static void TEST_setProtector(ry::plat::SecretProtector* protector) noexcept;

private:
    RyString serviceDirectory_() const;
    RyString filePath_(const RyString& key) const;
    std::string entropy_() const;
    bool ensureDirectory_(RyString* error) const;
    bool protect_(const RyString& plain, std::string& blob, RyString* error) const;
    bool unprotect_(const std::string& blob, std::string& plain, RyString* error) const;
    static bool writeSecretFile_(const RyString& path, const std::string& blob, RyString* error);
    static bool readSecretFile_(const RyString& path, std::string& blob, RyString* error, bool* missing);
    static RyString joinPath_(const RyString& left, const RyString& right);

    RyString organisation_;
    RyString application_;
    RyString service_;
};

// 16 lower-case hex digits of `value`, most significant first, zero-padded.
RyString toHex16(std::uint64_t value);

// Creates `folder` (in long form) like a handle creates its service folder,
// and narrows it to its owner (0700). False with "Unable to create RyVolt
// directory" when no directory stands there afterwards.
bool ensureVoltDirectory(const RyString& folder, RyString* error = nullptr);

// Overwrites the text's bytes with zeros (a store the compiler keeps) and
// empties it.
void secureClear(RyString& text);
