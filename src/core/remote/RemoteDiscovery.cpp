/*
 * Cleans object paths, matches them against patterns and finds who serves an object by reading
 * registry rows. The splitting and matching functions normalise their texts first, so they meet no
 * leading, trailing or doubled slash. A target lookup goes from the identity through a fresh
 * listing to pickRemoteTarget, which filters and ranks the rows; isTargetRunning then probes the
 * chosen process once more. matchProxyInterface takes its own listing and groups request rows by
 * object instead of by process.
 */
#include "core/remote/RemoteDiscovery.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/ProcessState.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyStringFunctions.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace ry::ipc {

namespace {

constexpr long long kLargestPid = 0x7FFFFFFFLL;
constexpr std::string_view kConfigPrefix = "__config__|";
// A return channel starts with "__rpc_ret__|", which differs at the seventh character, so this
// prefix selects requests only.
constexpr std::string_view kRequestPrefix = "__rpc__|";

bool startsWith(const std::string& text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A missing member reads as empty text, which fails both channel-prefix tests, so callers need no
// check of their own for it.
std::string memberText(const RyJsonObject& row, const char* key)
{
    return row.contains(key) ? row.at(key).toString().toStdString() : std::string();
}

}  // namespace

RyString normalizeObjectPath(const RyString& path)
{
    std::string text = path.trimmed().toStdString();
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string collapsed;
    collapsed.reserve(text.size());
    // A slash that follows a kept slash is skipped, so at most one remains at either end:
    // "\dom//obj/" is "/dom//obj/" by now, becomes "/dom/obj/" here and "dom/obj" after the cut
    // below.
    for (char c : text) {
        if (c == '/' && !collapsed.empty() && collapsed.back() == '/')
            continue;
        collapsed.push_back(c);
    }
    const std::size_t first = collapsed.find_first_not_of('/');
    if (first == std::string::npos)
        return RyString();
    const std::size_t last = collapsed.find_last_not_of('/');
    return RyString(collapsed.substr(first, last - first + 1));
}

bool splitObjectPath(const RyString& path, RyString& domain, RyString& object)
{
    // The text is copied before an output is written, so `path` may be the same object as one of
    // them. "app/net/tun" gives domain "app" and object "net/tun".
    const std::string text = normalizeObjectPath(path).toStdString();
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos)
        return false;
    domain = RyString(text.substr(0, slash));
    object = RyString(text.substr(slash + 1));
    return !domain.isEmpty() && !object.isEmpty();
}

void splitParentLeaf(const RyString& path, RyString& parent, RyString& leaf)
{
    const std::string text = normalizeObjectPath(path).toStdString();
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
        parent = RyString();
        leaf = RyString(text);
        return;
    }
    parent = RyString(text.substr(0, slash));
    leaf = RyString(text.substr(slash + 1));
}

bool matchesObjectPattern(const RyString& name, const RyString& pattern)
{
    const std::string n = normalizeObjectPath(name).toStdString();
    const std::string p = normalizeObjectPath(pattern).toStdString();
    if (p.empty() || p == "*" || p == n)
        return true;
    if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/*") == 0) {
        const std::string prefix = p.substr(0, p.size() - 2);
        return prefix.empty() || prefix == "*" || startsWith(n, prefix + "/");
    }
    if (startsWith(p, "*/")) {
        const std::string suffix = p.substr(2);
        if (suffix.empty() || suffix == "*")
            return true;
        RyString parent, leaf;
        splitParentLeaf(RyString(n), parent, leaf);
        return leaf == suffix;
    }
    return false;
}

bool isProcessAlive(std::uint32_t pid)
{
    return pid != 0 && detail::processState(pid) != 1;
}

std::uint32_t registryRowPid(const RyJsonValue& pid)
{
    long long value = 0;
    if (pid.isInteger()) {
        value = pid.toLongLong();
    } else if (pid.isBool()) {
        value = pid.toBool() ? 1 : 0;
    } else if (pid.isDouble()) {
        const double d = pid.toDouble();
        // Checked before truncating: a conversion of an out-of-range double
        // is undefined, and a saturated one would still name a process.
        if (!std::isfinite(d) || d < 1.0 || d >= static_cast<double>(kLargestPid) + 1.0)
            return 0;
        // The fraction is dropped: 7.9 names process 7, and 2147483647.5 passes the bound above
        // and becomes 2147483647, while 0.9 was already refused.
        value = static_cast<long long>(d);
    }
    // kill(pid, 0) with 0 or a negative pid probes a process group, and a
    // wider value would be truncated into some other process's id.
    if (value < 1 || value > kLargestPid)
        return 0;
    return static_cast<std::uint32_t>(value);
}

RyString requestChannelKey(const RyString& signal)
{
    const std::string& text = signal.toStdString();
    if (!startsWith(text, kRequestPrefix))
        return RyString();
    return RyString(text.substr(kRequestPrefix.size()));
}

std::uint32_t pickRemoteTarget(const RyList<RyJsonValue>& rows, const RyString& objectPath, std::uint32_t ownPid)
{
    std::uint32_t configPid = 0;
    std::uint32_t methodPid = 0;
    std::uint32_t firstPid = 0;
    // The loop runs to the end because a later configuration row outranks a request row already
    // seen. Each slot keeps the first pid it gets: live processes 40 (request), 50 (configuration)
    // and 60 (configuration), in that order, give 50.
    for (const RyJsonValue& value : rows) {
        if (!value.isObject())
            continue;
        const RyJsonObject row = value.toObject();
        if (!row.contains("object") || !row.at("object").isString() || row.at("object").toString() != objectPath)
            continue;
        const std::uint32_t pid = row.contains("pid") ? registryRowPid(row.at("pid")) : 0;
        if (pid == 0 || pid == ownPid || detail::processState(pid) == 1)
            continue;
        if (firstPid == 0)
            firstPid = pid;
        const std::string signal = memberText(row, "signal");
        if (startsWith(signal, kConfigPrefix)) {
            if (configPid == 0)
                configPid = pid;
        } else if (startsWith(signal, kRequestPrefix)) {
            if (methodPid == 0)
                methodPid = pid;
        }
    }
    if (configPid != 0)
        return configPid;
    return methodPid != 0 ? methodPid : firstPid;
}

std::uint32_t resolveRemoteTarget(const RemoteIdentity& identity)
{
    // The outcome is dropped, so a 0 from this overload does not tell an unserved object from a
    // listing that could not be made.
    RegistryListStatus ignored = RegistryListStatus::Listed;
    return resolveRemoteTarget(identity, ignored);
}

std::uint32_t resolveRemoteTarget(const RemoteIdentity& identity, RegistryListStatus& status)
{
    if (identity.domain.isEmpty() || identity.objectPath.isEmpty()) {
        status = RegistryListStatus::NoRegistry;
        return 0;
    }
    const RyList<RyJsonValue> rows = listRegistryEntries(identity.domain, status);
    if (status != RegistryListStatus::Listed)
        return 0;
    return pickRemoteTarget(rows, identity.objectPath, ry::plat::currentProcessId());
}

bool isTargetRunning(const RemoteIdentity& identity)
{
    RegistryListStatus ignored = RegistryListStatus::Listed;
    return isTargetRunning(identity, ignored);
}

bool isTargetRunning(const RemoteIdentity& identity, RegistryListStatus& status)
{
    const std::uint32_t pid = resolveRemoteTarget(identity, status);
    // pickRemoteTarget also accepts a process of unknown state, so a pid can be found and the
    // answer still be false. This second probe also notices a process that ended after the
    // listing.
    return pid != 0 && detail::processState(pid) == 0;
}

RyList<RyString> matchProxyInterface(const RyString& domain, const RemoteInterfaceTable& table, bool strict)
{
    RyList<RyString> matches;
    if (domain.isEmpty())
        return matches;
    // Ids are held as hexadecimal text because the rows' ids are read as text and `strict`
    // compares the two strings. A name listed twice keeps its last id.
    std::map<std::string, std::string> expected;
    for (const auto& [name, typeId] : table)
        expected[name.toStdString()] = formatHex64(typeId);

    // Object, then channel key, then type id. Rows of several processes under one object merge
    // here, so its keys may come from more than one of them, and a later row with the same key
    // replaces the id.
    std::map<std::string, std::map<std::string, std::string>> offered;
    for (const RyJsonValue& value : listRegistryEntries(domain)) {
        if (!value.isObject())
            continue;
        const RyJsonObject row = value.toObject();
        const std::string signal = memberText(row, "signal");
        if (!startsWith(signal, kRequestPrefix))
            continue;
        const std::string key = requestChannelKey(RyString(signal)).toStdString();
        if (!expected.empty() && expected.find(key) == expected.end())
            continue;
        offered[memberText(row, "object")][key] = memberText(row, "typeId");
    }
    for (const auto& [object, keys] : offered) {
        // Clang 14 cannot capture a structured binding in a lambda.
        const auto& offeredKeys = keys;
        // With an empty table this holds for every object collected, since all_of over nothing is
        // true.
        const bool offersAll = std::all_of(expected.begin(), expected.end(), [&](const auto& entry) {
            const auto found = offeredKeys.find(entry.first);
            return found != offeredKeys.end() && (!strict || found->second == entry.second);
        });
        if (offersAll)
            matches.append(RyString(domain.toStdString() + "/" + object));
    }
    // std::map already orders the objects byte-wise; the prefix is shared.
    return matches;
}

}  // namespace ry::ipc
