/*
 * Turns the services file into a map of records by id and answers lookups from it. load parses the
 * file through readJsonFile, builds a fresh map from the entries that have both an id and an
 * endpoint, and swaps it in under servicesMutex at the end. The readers take the same mutex just
 * long enough to copy out shared pointers, so a caller works on its record without any lock.
 * publicJson turns a record into the view meant for clients, with the token and CA path reduced to
 * flags.
 */
#include "client/mcp_bridge/McpBridgeServices.h"

#include "core/io/RyFile.h"
#include "core/platform/fs/FileStatus.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

namespace {

constexpr std::int32_t kDefaultTimeoutMs = 15000;
// Octal read bits of group and others: mode 0640 & 0044 gives 0040, so the file counts as
// readable, while 0600 gives 0.
constexpr std::uint32_t kServicesGroupOrOtherRead = 0044;

void writeServicesError(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

bool readFlag(const RyJsonObject& entry, const char* key)
{
    // A missing member reads as null and means true, so a service is on unless the file says
    // otherwise. A value that toBool cannot convert falls to false, which leaves a mistyped entry
    // off.
    const RyJsonValue& value = entry.at(key);
    if (value.isNull())
        return true;
    return value.toBool(false);
}

std::int32_t readTimeout(const RyJsonObject& entry)
{
    const RyJsonValue& value = entry.at("timeoutMs");
    if (value.isNull())
        return kDefaultTimeoutMs;
    std::int32_t timeout = 0;
    if (value.isDouble()) {
        // toInt saturates; a value outside the 32-bit range counts as below 1.
        const double number = value.toDouble();
        // The bounds lie one past each end of the 32-bit range, so 2147483647.5 still passes.
        // 3000000000 does not: it becomes 0 here and ends as 15000 instead of a saturated,
        // weeks-long timeout.
        const bool inRange = std::isfinite(number) && number > -2147483649.0 && number < 2147483648.0;
        timeout = inRange ? value.toInt(0) : 0;
    } else {
        timeout = value.toInt(0);
    }
    // Zero and negative values also mean the default, so a record made by load has a timeout of at
    // least 1 ms.
    return timeout < 1 ? kDefaultTimeoutMs : timeout;
}

RyString textWithFallback(const RyJsonObject& entry, const char* key, const char* alternative)
{
    // The test is on the trimmed text, so a first key holding only spaces also gives way to the
    // alternative spelling.
    const RyString first = serviceTextMember(entry, key);
    return first.isEmpty() ? serviceTextMember(entry, alternative) : first;
}

}  // namespace

RyString serviceTextMember(const RyJsonObject& entry, const RyString& key)
{
    const RyJsonValue& value = entry.at(key);
    if (value.isNull() || value.isObject() || value.isArray())
        return RyString();
    std::string text = value.toString(RyString()).toStdString();
    // The cut comes before the trim, so blanks in front of the NUL go too: "ab", a space, NUL, "x"
    // ends as "ab".
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.resize(nul);
    return RyString(text).trimmed();
}

bool readJsonFile(const RyString& path, RyJsonValue& value, RyString& error)
{
    // A directory would read as empty text and a FIFO would block the start.
    if (!ry::plat::isRegularFile(path.toStdString())) {
        error = "Unable to open file";
        return false;
    }
    RyFile file(path);
    if (!file.open(0)) {
        error = "Unable to open file";
        return false;
    }
    const RyString text = file.readAll();
    file.close();
    RyJsonDocument document;
    if (!document.parse(text, error, RyJsonQuotedText::Kept))
        return false;
    // Assigned only after a successful parse; on every failure above, the caller's value is left
    // as it was.
    value = document.root();
    error.clear();
    return true;
}

bool McpBridgeServices::load(const RyString& path)
{
    // Filled without the lock and swapped in at the end, so readers never see a half-loaded map
    // and a failed load changes nothing.
    std::map<RyString, std::shared_ptr<const McpBridgeServiceRecord>> loaded;
    if (!path.isEmpty()) {
        RyJsonValue root;
        RyString error;
        const bool read = readJsonFile(path, root, error);
        if (!read || !root.isObject()) {
            writeServicesError("[McpBridge] Cannot load services file " + path.toStdString() + ": " +
                       (read ? std::string() : error.toStdString()));
            return false;
        }
        bool anyToken = false;
        const RyJsonArray entries = root.toObject().at("services").toArray();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries.at(i).isObject())
                continue;
            const RyJsonObject entry = entries.at(i).toObject();
            auto record = std::make_shared<McpBridgeServiceRecord>();
            record->id = serviceTextMember(entry, "id");
            record->title = serviceTextMember(entry, "title");
            record->description = serviceTextMember(entry, "description");
            record->transport = serviceTextMember(entry, "transport");
            // The assignment above has overwritten the default of the struct, so it has to be put
            // back when the member is absent or blank.
            if (record->transport.isEmpty())
                record->transport = "streamable-http";
            record->endpoint = textWithFallback(entry, "endpoint", "url");
            record->bearerToken = textWithFallback(entry, "bearerToken", "bearer_token");
            record->tlsCaFile = textWithFallback(entry, "tlsCaFile", "tls_ca_file");
            record->enabled = readFlag(entry, "enabled");
            record->timeoutMs = readTimeout(entry);
            if (record->id.isEmpty()) {
                writeServicesError("[McpBridge] Ignoring service without id");
                continue;
            }
            if (record->endpoint.isEmpty()) {
                writeServicesError("[McpBridge] Ignoring service " + record->id.toStdString() + " without endpoint");
                continue;
            }
            // Only entries that passed both checks count towards the permission warning. The flag
            // stays set even if a later entry with the same id replaces this one.
            anyToken = anyToken || !record->bearerToken.isEmpty();
            // With duplicate ids the last entry wins. std::move is only a cast here: the pointer
            // is taken inside the assignment, after the key was read through it.
            loaded[record->id] = std::move(record);
        }
        // When the permission bits cannot be had, the warning is left out and loading goes on.
        const auto bits = ry::plat::permissionBits(path.toStdString());
        if (anyToken && bits && (*bits & kServicesGroupOrOtherRead) != 0)
            writeServicesError("[McpBridge] services file " + path.toStdString() +
                       " holds bearer tokens and is readable by other users");
    }
    std::lock_guard<RyMutex> hold(servicesMutex);
    // The old map leaves in loaded, which is declared before the lock and so destroyed after it:
    // old records are freed without holding up readers.
    services.swap(loaded);
    return true;
}

std::shared_ptr<const McpBridgeServiceRecord> McpBridgeServices::find(const RyString& id) const
{
    // load stores trimmed ids, so the key is trimmed the same way, and before locking to keep the
    // hold short.
    const RyString key = id.trimmed();
    std::lock_guard<RyMutex> hold(servicesMutex);
    const auto found = services.find(key);
    return found == services.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<const McpBridgeServiceRecord>> McpBridgeServices::list() const
{
    std::vector<std::shared_ptr<const McpBridgeServiceRecord>> records;
    // Held across the size and the walk, so both see the same map. Only pointers are copied, not
    // records.
    std::lock_guard<RyMutex> hold(servicesMutex);
    records.reserve(services.size());
    for (const auto& [id, record] : services)
        records.push_back(record);
    return records;
}

std::size_t McpBridgeServices::size() const
{
    std::lock_guard<RyMutex> hold(servicesMutex);
    return services.size();
}

RyJsonObject McpBridgeServices::publicJson(const McpBridgeServiceRecord& record)
{
    RyJsonObject view;
    view["id"] = record.id;
    view["title"] = record.title.isEmpty() ? record.id : record.title;
    view["description"] = record.description;
    view["transport"] = record.transport;
    view["endpoint"] = record.endpoint;
    view["enabled"] = record.enabled;
    view["timeoutMs"] = static_cast<int>(record.timeoutMs);
    // Only the presence of the token and of the CA path is shown. A field added to the record
    // stays private until it is written into this view.
    view["hasBearerToken"] = !record.bearerToken.isEmpty();
    view["hasTlsCaFile"] = !record.tlsCaFile.isEmpty();
    return view;
}
