// RySettingsStore: an application's settings as key/value pairs, kept in
// memory and in one JSON file, "<config>/<organisation>/<application>/settings.json".
//
// <config> is the Application Config location, else Application Data, else
// Home. The organisation and application are trimmed, with '/' and '\' turned
// into '_'; an empty text stands for "RyCore" and "Application", and a text of
// blanks leaves its level out. The folder is created with the store.
//
// Keys use '/' between levels (a '\' counts as '/'). Every key passes through
// fullKey: trimmed, behind the names of the open groups. Values are JSON
// values; value() answers them as RyAny through fromJsonValue, so integers
// come back as doubles and a quoted "42" as the number the JSON reader makes
// of it.
//
// The file: one JSON object in the compact layout (a blank after each colon,
// none after commas), members in byte order, no line end after the closing
// brace, "{}" for an empty store. Each key is split at '/' into nested
// objects (empty segments dropped) in key order, so "a" followed by "a/b"
// keeps only the object; a key made only of separators places nothing. The
// file is created 0600 and replaced atomically: a failed write leaves the old
// file whole and the store dirty, so syncIfDirty or the destructor tries
// again. Reading flattens nested objects back into '/'-joined keys; arrays
// are values, and a member holding an empty object gives no key. A missing,
// empty, unreadable, unparsable or non-object file reads as an empty store.
//
// A file that exists but does not parse (or is not an object) is never
// written over: the load renames it to "<file>.corrupt-<UTC stamp
// YYYYMMDDTHHMMSSZ>" in the same folder (a "-2" ... "-9" after the stamp when
// that name is taken), narrows it to 0600 and logs one ERROR line naming both
// paths. When it cannot be moved, the ERROR line says so and sync writes
// nothing (the store stays dirty) until a later load finds the file sound.
// A file that exists but cannot be read (refused, an I/O error, not a plain
// file) is not written over either: one ERROR line names it and the error,
// and sync writes nothing until a later load reads it. A folder at the path
// blocks nothing (the replace fails on it and works once it is gone).
//
// Changes mark the store dirty and reach the disk only through sync (or the
// destructor, when dirty). Nothing is thrown by the store itself.
//
// Threads: one thread at a time; no locks.
#pragma once

#include "core/types/RyAny.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <map>

class RySettingsStore {
public:
    // Resolves the file path (creating its folder), then loads the file.
    RySettingsStore(const RyString& organisation, const RyString& application);
    // Syncs when dirty.
    ~RySettingsStore();

    RySettingsStore(const RySettingsStore&) = delete;
    RySettingsStore& operator=(const RySettingsStore&) = delete;

    // What a load found.
    enum class LoadStatus {
        Loaded,      // read (an empty file too)
        Missing,     // no file yet
        Unreadable,  // something is there that cannot be read (a folder, refused);
                     // sync is blocked unless it is a folder
        Corrupt,     // read, but not a JSON object; see asidePath
    };
    struct LoadResult {
        LoadStatus status = LoadStatus::Loaded;
        // Corrupt: where the file was moved; empty when it could not be.
        RyString asidePath;
        bool ok() const noexcept { return status == LoadStatus::Loaded || status == LoadStatus::Missing; }
    };

    // Empties the values and reads the file into them; clears the dirty flag
    // in every case.
    void load();
    // load() that answers what it found.
    [[nodiscard]] LoadResult loadChecked();
    // The answer of the latest load, the constructor's included.
    const LoadResult& lastLoad() const noexcept { return lastLoad_; }

    // The latest load in the three cases a caller that must not write over
    // what it could not read tells apart: Missing (no file, or a folder at
    // the path: nothing there to lose), Read, or Unreadable (a file that
    // cannot be read, does not parse or is not an object).
    enum class LoadState { Missing, Read, Unreadable };
    LoadState loadState() const noexcept;

    // Writes every value to the file, creating its folder when missing.
    // Clears the dirty flag only when the new file is completely in place.
    void sync();
    void syncIfDirty();

    // The trimmed key behind the group prefix ("g/key"); the prefix alone for
    // a blank key; the trimmed key when no group is open.
    RyString fullKey(const RyString& key) const;
    // The open groups joined with '/'; empty text for none.
    RyString groupPrefix() const;

    // `defaultValue` for an empty key or a key not stored; otherwise the
    // stored value through fromJsonValue.
    RyAny value(const RyString& key, const RyAny& defaultValue = RyAny()) const;
    // False for an empty key; otherwise whether the full key is stored.
    bool contains(const RyString& key) const;
    // Nothing for an empty key; otherwise stores RyJsonValue::fromAny(value)
    // under the full key and marks the store dirty.
    void setValue(const RyString& key, const RyAny& value);
    // Nothing for an empty key; otherwise removes the full key and every key
    // below it ("a" removes "a/b", not "ab"); dirty when anything went.
    void remove(const RyString& key);

    // Opens a group: the trimmed name, when not empty, goes on the group
    // stack. endGroup pops the last one; with no group open it does nothing.
    void beginGroup(const RyString& name);
    void endGroup();

    const RyString& filePath() const noexcept { return filePath_; }
    bool isDirty() const noexcept { return dirty_; }

private:
    void resolveFilePath_();
    static RyString sanitizeSegment_(const RyString& text);
    static RyString joinPath_(const RyString& left, const RyString& right);
    static bool ensureDirectory_(const RyString& folder);
    static RyString parentDirectory_(const RyString& path);
    void flatten_(const RyString& prefix, const RyJsonValue& object);
    LoadResult setAside_(const RyString& path);

    RyString organisation_;
    RyString application_;
    RyString filePath_;
    std::map<RyString, RyJsonValue> values_;
    RyList<RyString> groups_;
    bool dirty_ = false;
    // Set while a damaged file that could not be moved stands at the path.
    bool writeBlocked_ = false;
    // The latest load found a folder at the file's path.
    bool folderInPlace_ = false;
    LoadResult lastLoad_;
};
