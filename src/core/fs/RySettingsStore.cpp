/*
 * Keeps settings in memory as a flat table of '/'-joined keys and on disk as one JSON object.
 * Construction fixes the file path and loads the file, flattening nested objects into the table;
 * lookups and changes then touch the table alone, and a sync builds the object again and replaces
 * the file. dirty_ marks changes that syncIfDirty and the destructor still have to save, while
 * writeBlocked_ keeps a sync from replacing a file that could not be read or moved aside. Open
 * groups form a stack whose joined names prefix the keys.
 */
#include "core/fs/RySettingsStore.h"

#include "core/fs/RyDirPlatform.h"
#include "core/fs/RyFileInfoPlatform.h"
#include "core/fs/RyStandardPaths.h"
#include "core/base/RyLogStream.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/fs/DurableReplace.h"
#include "core/platform/fs/FileOps.h"
#include "core/types/RyBuiltinConversions.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string withForwardSlashes(const RyString& text)
{
    std::string out = text.toStdString();
    for (char& c : out) {
        if (c == '\\')
            c = '/';
    }
    return out;
}

// Keeps empty pieces: "/a//b" gives "", "a", "", "b", and an empty text gives one empty piece. The
// result therefore has at least one item, and callers skip the empty ones.
std::vector<std::string> splitAtSlash(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// "YYYYMMDDTHHMMSSZ" of the wall clock, in UTC.
std::string utcStamp()
{
    using namespace std::chrono;
    // The clock counts steps of 100 ns, ten million to the second.
    const std::int64_t seconds = ry::plat::wallClock100ns() / 10'000'000;
    // Rounds down for times before 1970 too, where plain division would round towards zero. Second
    // -1 gives (-1 - 86399) / 86400 = day -1, so inDay is 86399 and the time reads 23:59:59.
    const sys_days day{days{seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400}};
    const std::int64_t inDay = seconds - static_cast<std::int64_t>(day.time_since_epoch().count()) * 86400;
    const year_month_day date{day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60));
    return text;
}

constexpr const char* kSettingsStoreCategory = "ry.core.fs.rysettingsstore";

}  // namespace

RySettingsStore::RySettingsStore(const RyString& organisation, const RyString& application)
    : organisation_(organisation)
    , application_(application)
{
    // The order matters: load reads filePath_, which is set here.
    resolveFilePath_();
    load();
}

RySettingsStore::~RySettingsStore()
{
    if (dirty_)
        sync();
}

void RySettingsStore::resolveFilePath_()
{
    // Takes the first of the three locations that is not empty. If all are empty, joinPath_
    // returns the right part alone and the path becomes relative.
    RyString base = RyStandardPaths::writableLocation(RyStandardPaths::ApplicationConfig);
    if (base.isEmpty())
        base = RyStandardPaths::writableLocation(RyStandardPaths::ApplicationData);
    if (base.isEmpty())
        base = RyStandardPaths::writableLocation(RyStandardPaths::Home);
    const RyString organisation = sanitizeSegment_(organisation_.isEmpty() ? RyString("RyCore") : organisation_);
    const RyString application = sanitizeSegment_(application_.isEmpty() ? RyString("Application") : application_);
    const RyString folder = joinPath_(joinPath_(base, organisation), application);
    ensureDirectory_(folder);
    filePath_ = joinPath_(folder, RyString("settings.json"));
}

// Makes a name usable as a single folder: " a/b " becomes "a_b", so a slash in it cannot add a
// level to the path.
RyString RySettingsStore::sanitizeSegment_(const RyString& text)
{
    if (text.isEmpty())
        return RyString();
    std::string out = text.trimmed().toStdString();
    for (char& c : out) {
        if (c == '\\' || c == '/')
            c = '_';
    }
    return RyString(std::move(out));
}

RyString RySettingsStore::joinPath_(const RyString& left, const RyString& right)
{
    if (left.isEmpty())
        return right;
    if (right.isEmpty())
        return left;
    RyString joined = left;
    // Adds a '/' only when `left` ends in neither separator, so "a/" and "b" give "a/b", not
    // "a//b".
    if (!joined.endsWith('/') && !joined.endsWith('\\'))
        joined += '/';
    joined += right;
    return joined;
}

bool RySettingsStore::ensureDirectory_(const RyString& folder)
{
    if (folder.isEmpty())
        return false;
    const RyDirPlatform& dirs = RyDirPlatform::instance();
    const std::string text = withForwardSlashes(folder);
    if (dirs.isDir(RyStandardPaths::convertPath(RyString(text), 0)))
        return true;

    // Creates the folder one level at a time: "/a/b" tries "/a", then "/a/b". The first level that
    // is missing and cannot be made ends the walk with false; levels made before it stay.
    const std::vector<std::string> segments = splitAtSlash(text);
    std::string built;
    std::size_t first = 0;
    if (!text.empty() && text.front() == '/') {
        built = "/";
    } else if (text.size() >= 2 && text[1] == ':') {
        built = text.substr(0, 2);
        while (first < segments.size() && segments[first].empty())
            ++first;
        // The drive part is already in `built`, so its segment is skipped: "C:/x" starts from "C:"
        // and goes on to "C:/x".
        if (first < segments.size() && segments[first] == built)
            ++first;
    }
    for (std::size_t i = first; i < segments.size(); ++i) {
        if (segments[i].empty())
            continue;
        if (!built.empty() && built.back() != '/')
            built += '/';
        built += segments[i];
        const RyString native = RyStandardPaths::convertPath(RyString(built), 0);
        if (!dirs.isDir(native) && !dirs.mkpath(native))
            return false;
    }
    return true;
}

// Works on the text alone. "/a/b/" gives "/a", "/a" gives "/", and a bare name gives empty text.
// An empty path has one segment and returns early, so text.front() is not reached for it.
RyString RySettingsStore::parentDirectory_(const RyString& path)
{
    std::string text = withForwardSlashes(path);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    const std::vector<std::string> segments = splitAtSlash(text);
    if (segments.size() < 2)
        return RyString();
    // An absolute path keeps its leading '/': without it the parent of
    // "/home/u/.config/App/settings.json" would name a folder below the
    // current directory.
    std::string parent = text.front() == '/' ? "/" : "";
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (segments[i].empty())
            continue;
        if (!parent.empty() && parent.back() != '/')
            parent += '/';
        parent += segments[i];
    }
    return RyString(std::move(parent));
}

void RySettingsStore::load()
{
    (void)loadChecked();
}

RySettingsStore::LoadResult RySettingsStore::loadChecked()
{
    // Everything from an earlier load is reset before the file is looked at, so each early return
    // below leaves an empty table. Changes not yet synced are dropped.
    values_.clear();
    dirty_ = false;
    writeBlocked_ = false;
    folderInPlace_ = false;
    lastLoad_ = LoadResult();
    RyString path = filePath_;
    const RyFileInfoPlatform& info = RyFileInfoPlatform::instance();
    info.toNativeSeparators(path);
    if (!info.exists(path)) {
        lastLoad_.status = LoadStatus::Missing;
        return lastLoad_;
    }
    std::string bytes;
    folderInPlace_ = info.isDir(path);
    if (folderInPlace_) {
        // Nothing to lose: the replace fails on the folder by itself, and
        // succeeds once the folder is gone.
        lastLoad_.status = LoadStatus::Unreadable;
        return lastLoad_;
    }
    int readError = 0;
    if (!ry::plat::readWholeFile(path.view(), bytes, &readError)) {
        // What could not be read may still hold every setting the user has
        // (a refused open, an I/O error, something that is not a plain file),
        // and a replace would succeed over it.
        writeBlocked_ = true;
        lastLoad_.status = LoadStatus::Unreadable;
        RY_LOG_ERROR(kSettingsStoreCategory) << "[RySettingsStore] Settings file cannot be read (error " << readError
                                << "), so it will not be written over: " << path;
        return lastLoad_;
    }
    const RyString text(std::move(bytes));
    // An empty file counts as an empty store, not as a corrupt one. It keeps the status of a fresh
    // LoadResult, as a parsed file does, and later syncs may write.
    if (text.isEmpty())
        return lastLoad_;
    RyJsonDocument document;
    RyString error;
    if (!document.parse(text, error) || document.root().type() != RyJsonValue::Object) {
        lastLoad_ = setAside_(path);
        return lastLoad_;
    }
    flatten_(RyString(), document.root());
    return lastLoad_;
}

// Renames the unparsable file so that a later sync can write a new one without destroying the old
// content. The aside name is the path plus ".corrupt-" and the UTC stamp.
RySettingsStore::LoadResult RySettingsStore::setAside_(const RyString& path)
{
    LoadResult result;
    result.status = LoadStatus::Corrupt;
    const std::string stem = path.toStdString() + ".corrupt-" + utcStamp();
    std::string aside = stem;
    int err = 0;
    for (int attempt = 1; attempt <= 9; ++attempt) {
        if (attempt > 1)
            aside = stem + "-" + std::to_string(attempt);
        err = ry::plat::moveAsidePrivately(path.view(), aside);
        // Only a name already taken is worth another try, with "-2" to "-9" added; any other error
        // ends the loop. If all nine names are taken, err is still EEXIST and writing gets blocked
        // below.
        if (err != EEXIST)
            break;
    }
    if (err == 0) {
        result.asidePath = RyString(aside);
        RY_LOG_ERROR(kSettingsStoreCategory) << "[RySettingsStore] Settings file does not parse; moved aside: " << path
                                << " -> " << result.asidePath;
        return result;
    }
    // The next sync would replace the only copy of what the user had.
    writeBlocked_ = true;
    RY_LOG_ERROR(kSettingsStoreCategory) << "[RySettingsStore] Settings file does not parse and could not be moved aside (error "
                            << err << "), so it will not be written over: " << path << " -> " << RyString(aside);
    return result;
}

// Joins the names on the way down: {"a":{"b":1}} is stored as "a/b" = 1. Arrays are kept whole as
// one value, and an empty object leaves no entry.
void RySettingsStore::flatten_(const RyString& prefix, const RyJsonValue& object)
{
    const RyJsonObject members = object.toObject();
    for (auto it = members.begin(); it != members.end(); ++it) {
        const RyString key = prefix + it.key();
        if (it->type() == RyJsonValue::Object)
            flatten_(key + "/", *it);
        else
            values_[key] = *it;
    }
}

void RySettingsStore::sync()
{
    // dirty_ stays set here, so the changes remain in memory and marked as unsaved.
    if (writeBlocked_)
        return;
    RyJsonObject root;
    for (const auto& [key, value] : values_)
        insertByPath(key, value, root);
    const RyString text = RyJsonDocument(root).toJson(0);
    // The folder may have gone since construction, so it is made again. The answer is not tested;
    // the outcome of the replace decides whether dirty_ is cleared.
    ensureDirectory_(parentDirectory_(filePath_));
    // Replaced whole or not at all: a crash or a full disk must not leave a
    // truncated file, which would read back as an empty store and be made
    // final by the next sync. The file holds the user's session details.
    if (ry::plat::replaceFileDurably(filePath_.view(), text.view(), 0600))
        dirty_ = false;
}

// Folds the four load statuses into three states. A folder at the file's path counts as Missing,
// since it holds no settings to lose; a corrupt file counts as Unreadable, whether or not it was
// moved aside.
RySettingsStore::LoadState RySettingsStore::loadState() const noexcept
{
    switch (lastLoad_.status) {
    case LoadStatus::Loaded:
        return LoadState::Read;
    case LoadStatus::Missing:
        return LoadState::Missing;
    case LoadStatus::Unreadable:
        return folderInPlace_ ? LoadState::Missing : LoadState::Unreadable;
    case LoadStatus::Corrupt:
        break;
    }
    return LoadState::Unreadable;
}

void RySettingsStore::syncIfDirty()
{
    if (dirty_)
        sync();
}

RyString RySettingsStore::groupPrefix() const
{
    RyString prefix;
    for (const RyString& group : groups_) {
        if (!prefix.isEmpty())
            prefix += '/';
        prefix += group;
    }
    return prefix;
}

// With groups "a" and "b" open, " c " becomes "a/b/c". A key of blanks names the group itself, or
// gives empty text when no group is open.
RyString RySettingsStore::fullKey(const RyString& key) const
{
    const RyString trimmed = key.trimmed();
    const RyString prefix = groupPrefix();
    if (prefix.isEmpty())
        return trimmed;
    if (trimmed.isEmpty())
        return prefix;
    return prefix + "/" + trimmed;
}

RyAny RySettingsStore::value(const RyString& key, const RyAny& defaultValue) const
{
    if (key.isEmpty())
        return defaultValue;
    const auto it = values_.find(fullKey(key));
    // The default stands in only for an absent key; a stored JSON null counts as found and is
    // converted.
    if (it == values_.end())
        return defaultValue;
    return fromJsonValue(it->second);
}

bool RySettingsStore::contains(const RyString& key) const
{
    return !key.isEmpty() && values_.count(fullKey(key)) != 0;
}

void RySettingsStore::setValue(const RyString& key, const RyAny& value)
{
    if (key.isEmpty())
        return;
    values_[fullKey(key)] = RyJsonValue::fromAny(value);
    // Set even when the new value equals the old one, so the next syncIfDirty writes the file.
    dirty_ = true;
}

void RySettingsStore::remove(const RyString& key)
{
    if (key.isEmpty())
        return;
    const RyString full = fullKey(key);
    // The added '/' limits the match to whole segments: removing "a" also removes "a/b" but keeps
    // "ab".
    const RyString below = full + "/";
    bool removed = false;
    for (auto it = values_.begin(); it != values_.end();) {
        if (it->first == full || it->first.startsWith(below)) {
            // erase returns the next element, so the iterator is advanced only in the other
            // branch.
            it = values_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed)
        dirty_ = true;
}

// A name may contain '/': "a/b" prefixes keys like two nested groups but is one entry, closed by
// one endGroup.
void RySettingsStore::beginGroup(const RyString& name)
{
    const RyString trimmed = name.trimmed();
    if (!trimmed.isEmpty())
        groups_.append(trimmed);
}

void RySettingsStore::endGroup()
{
    // With no group open the call does nothing.
    if (!groups_.isEmpty())
        groups_.removeAt(groups_.size() - 1);
}
