/*
 * Reads nft's JSON ruleset listing to find rules by comment, count rules, and name the chains of
 * other tables that may block forwarded IPv4 traffic. Each public method parses the text afresh
 * through listingItems, then picks the "rule" or "chain" items out of the mixed array with itemOf.
 * No state is kept between calls. An unreadable listing is reported differently by each method:
 * false, -1 or an empty list.
 */
#include "client/agent/NftListing.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <set>
#include <string>

namespace {

// Fails unless the text parses to an object with an "nftables" array; items is set only on
// success.
bool listingItems(const RyString& json, RyJsonArray& items)
{
    RyString error;
    const RyJsonDocument document = RyJsonDocument::fromJson(json, error, RyString());
    if (!error.isEmpty() || !document.isObject())
        return false;
    const RyJsonObject root = document.object();
    const RyJsonValue& list = root.at("nftables");
    if (!list.isArray())
        return false;
    items = list.toArray();
    return true;
}

// The member `kind` ("rule", "chain") of one listing item, when it is one.
bool itemOf(const RyJsonValue& item, const char* kind, RyJsonObject& out)
{
    if (!item.isObject())
        return false;
    const RyJsonObject object = item.toObject();
    const RyJsonValue& value = object.at(kind);
    if (!value.isObject())
        return false;
    out = value.toObject();
    return true;
}

// A missing member reads as empty text, so a chain without a hook or policy simply fails the
// comparisons made on it.
RyString textOf(const RyJsonObject& object, const char* key)
{
    return object.contains(key) ? object.at(key).toString() : RyString();
}

// Chain names are unique only within their table and family, so all three form the key, as in
// "inet filter forward".
std::string chainKey(const RyString& family, const RyString& table, const RyString& chain)
{
    return family.toStdString() + " " + table.toStdString() + " " + chain.toStdString();
}

// Looks only at whether a drop or reject statement is present, not at what the rule matches, so a
// drop limited to one port counts as well.
bool holdsBlockingVerdict(const RyJsonObject& rule)
{
    const RyJsonValue& expressions = rule.at("expr");
    if (!expressions.isArray())
        return false;
    for (const RyJsonValue& expression : expressions.toArray()) {
        if (!expression.isObject())
            continue;
        const RyJsonObject statement = expression.toObject();
        if (statement.contains("drop") || statement.contains("reject"))
            return true;
    }
    return false;
}

}  // namespace

// True with no handles means the listing was read and no rule has this comment; false means it
// could not be read. Comments must match exactly, and several rules sharing one give several
// handles, in listing order.
bool NftListing::ruleHandles(const RyString& json, const RyString& comment, std::vector<long long>& handles)
{
    handles.clear();
    RyJsonArray items;
    if (!listingItems(json, items))
        return false;
    for (const RyJsonValue& item : items) {
        RyJsonObject rule;
        if (!itemOf(item, "rule", rule) || !rule.contains("comment") || !rule.at("handle").isInteger())
            continue;
        if (rule.at("comment").toString() == comment)
            handles.push_back(rule.at("handle").toLongLong());
    }
    return true;
}

// The -1 keeps an unreadable listing apart from a table with 0 rules, so a failed read is not
// taken for an empty table.
int NftListing::ruleCount(const RyString& json)
{
    RyJsonArray items;
    if (!listingItems(json, items))
        return -1;
    int count = 0;
    for (const RyJsonValue& item : items) {
        RyJsonObject rule;
        if (itemOf(item, "rule", rule))
            ++count;
    }
    return count;
}

// An accept in one nftables base chain does not stop a later chain on the same hook from dropping
// the packet, which is why other tables matter. Empty also when the listing cannot be read.
std::vector<RyString> NftListing::blockingForwardChains(const RyString& json, const RyString& ownTable)
{
    std::vector<RyString> found;
    RyJsonArray items;
    if (!listingItems(json, items))
        return found;

    // Base chains first: a rule names its chain, which the listing gives
    // before the chain's rules.
    std::vector<std::string> order;
    std::set<std::string> forwardChains;
    std::set<std::string> blocking;
    for (const RyJsonValue& item : items) {
        RyJsonObject chain;
        if (!itemOf(item, "chain", chain))
            continue;
        const RyString family = textOf(chain, "family");
        const RyString table = textOf(chain, "table");
        if (family != "ip" && family != "inet")
            continue;
        // Only the ip family's table is skipped; an inet table of the same name is still examined.
        if (family == "ip" && table == ownTable)
            continue;
        if (textOf(chain, "hook") != "forward")
            continue;
        const std::string key = chainKey(family, table, textOf(chain, "name"));
        // The vector keeps listing order, which the sorted sets lose, and the insert result keeps
        // a repeated chain from being reported twice.
        if (forwardChains.insert(key).second)
            order.push_back(key);
        if (textOf(chain, "policy") == "drop")
            blocking.insert(key);
    }
    for (const RyJsonValue& item : items) {
        RyJsonObject rule;
        if (!itemOf(item, "rule", rule))
            continue;
        // Rules count only against the forward chains collected above, so a drop in an input chain
        // is ignored.
        const std::string key = chainKey(textOf(rule, "family"), textOf(rule, "table"), textOf(rule, "chain"));
        if (forwardChains.count(key) != 0 && holdsBlockingVerdict(rule))
            blocking.insert(key);
    }
    for (const std::string& key : order) {
        if (blocking.count(key) != 0)
            found.push_back(RyString(key));
    }
    return found;
}
