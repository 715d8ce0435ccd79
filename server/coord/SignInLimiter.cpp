/*
 * Counts recent sign-in failures by e-mail and by source, and blocks an attempt once one of its
 * counts reaches the limit. Each table is a Records: entries_ holds a key's failure times, and
 * ranks_ lists the keys by number of failures, so that a full table gives up the key with the
 * fewest. recordFailure writes to both tables and isBlocked reads them, dropping outdated failures
 * as it goes. The text parsers at the top serve sourceNetwork, which gives many addresses of one
 * network a common key. The limiter's calls on the tables run under lock_.
 */
#include "server/coord/SignInLimiter.h"

#include "core/base/RyMutexLocker.h"
#include "mesh/wire/Ipv4Text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

namespace {

constexpr int kIpv4NetworkOctets = 3;   // a /24
constexpr int kIpv6NetworkGroups = 4;   // a /64
constexpr int kIpv6Groups = 8;

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The four octets of a dotted-quad text, by the one rule the system reads
// addresses with; nullopt for anything else.
std::optional<std::array<int, 4>> parseIpv4(const std::string& text)
{
    std::uint32_t address = 0;
    if (!halvo::parseIpv4(RyString(text), address))
        return std::nullopt;
    return std::array<int, 4>{static_cast<int>(address >> 24), static_cast<int>(address >> 16 & 0xff),
                              static_cast<int>(address >> 8 & 0xff), static_cast<int>(address & 0xff)};
}

// The eight groups of an IPv6 text ("::" expanded, a trailing dotted IPv4
// part taken as two groups); nullopt for anything else.
std::optional<std::array<unsigned, kIpv6Groups>> parseIpv6(std::string text)
{
    const std::size_t zone = text.find('%');
    if (zone != std::string::npos)
        text.resize(zone);
    // Groups before the "::" go to head and those after it to tail; the gap can be sized only once
    // both are known.
    std::vector<unsigned> head;
    std::vector<unsigned> tail;
    bool gap = false;
    std::size_t at = 0;
    if (text.compare(0, 2, "::") == 0) {
        gap = true;
        at = 2;
    }
    while (at < text.size()) {
        std::vector<unsigned>& groups = gap ? tail : head;
        const std::size_t end = std::min(text.find(':', at), text.size());
        const std::string part = text.substr(at, end - at);
        if (part.find('.') != std::string::npos) {
            const std::optional<std::array<int, 4>> v4 = parseIpv4(part);
            if (!v4 || end != text.size())
                return std::nullopt;
            groups.push_back(static_cast<unsigned>((*v4)[0] << 8 | (*v4)[1]));
            groups.push_back(static_cast<unsigned>((*v4)[2] << 8 | (*v4)[3]));
            at = end;
            break;
        }
        // An empty part catches a stray colon, as in ":1" or "1:::2". The check for at most four
        // hex digits also means std::stoul below can neither throw nor exceed 0xffff.
        if (part.empty() || part.size() > 4 || !std::all_of(part.begin(), part.end(), isHexDigit))
            return std::nullopt;
        groups.push_back(static_cast<unsigned>(std::stoul(part, nullptr, 16)));
        if (end == text.size()) {
            at = end;
            break;
        }
        if (text.compare(end, 2, "::") == 0) {
            if (gap)
                return std::nullopt;
            gap = true;
            at = end + 2;
        } else {
            at = end + 1;
            if (at == text.size())
                return std::nullopt;
        }
    }
    const std::size_t count = head.size() + tail.size();
    // A "::" has to stand for at least one group, so eight written groups beside it are refused;
    // without it exactly eight are needed.
    if ((gap && count >= kIpv6Groups) || (!gap && count != kIpv6Groups))
        return std::nullopt;
    std::array<unsigned, kIpv6Groups> groups{};
    std::copy(head.begin(), head.end(), groups.begin());
    // The tail is aligned to the end and the zeros between remain: "1::2" gives 1, six zeros, 2.
    std::copy(tail.begin(), tail.end(), groups.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return groups;
}

}  // namespace

// ---- one table -----------------------------------------------------------------

SignInLimiter::Records::Records(int maxFailures, std::int64_t windowMs, std::size_t maxKeys, bool mayDropLocked)
    : maxFailures_(std::max(1, maxFailures)),
      windowMs_(windowMs),
      maxKeys_(std::max<std::size_t>(1, maxKeys)),
      mayDropLocked_(mayDropLocked),
      ranks_(static_cast<std::size_t>(maxFailures_) + 1)
{
}

void SignInLimiter::Records::dropExpired_(Entry& entry, std::int64_t nowMs) const
{
    // A failure exactly windowMs_ old no longer counts: with a window of 1000, one at 5000 counts
    // at 5999 and is gone at 6000.
    while (!entry.failures.empty() && entry.failures.front() <= nowMs - windowMs_)
        entry.failures.pop_front();
}

// Moves the key to the end of the list for its present count. The old node must go while
// entry.rank still names its list, and the count must not exceed maxFailures_, the last index of
// ranks_; record trims before calling.
void SignInLimiter::Records::place_(const std::string& key, Entry& entry)
{
    ranks_[entry.rank].erase(entry.position);
    entry.rank = entry.failures.size();
    entry.position = ranks_[entry.rank].insert(ranks_[entry.rank].end(), key);
}

int SignInLimiter::Records::failures(const std::string& key, std::int64_t nowMs)
{
    const auto found = entries_.find(key);
    if (found == entries_.end())
        return 0;
    // Only the times are dropped here; the key keeps its rank, which may then be too high until
    // makeRoom_ or record places it again.
    dropExpired_(found->second, nowMs);
    return static_cast<int>(found->second.failures.size());
}

// Frees one slot by dropping the front key of the lowest rank in use. If the front key of rank 3
// has only one current failure left, it moves to rank 1, the scan restarts and that key is
// dropped. Each such move lowers a rank, so the scan ends.
bool SignInLimiter::Records::makeRoom_(std::int64_t nowMs)
{
    const std::size_t locked = ranks_.size() - 1;
    // Counts only fall as time passes: a record found below its rank moves
    // down and the scan starts again from the fewest failures.
    std::size_t rank = 0;
    while (rank < ranks_.size()) {
        std::list<std::string>& keys = ranks_[rank];
        if (keys.empty()) {
            ++rank;
            continue;
        }
        // Copied, because place_ destroys the list node that holds this text and then still reads
        // the key.
        const std::string key = keys.front();
        Entry& entry = entries_.at(key);
        dropExpired_(entry, nowMs);
        if (entry.failures.size() < rank && !entry.failures.empty()) {
            place_(key, entry);
            rank = 0;
            continue;
        }
        // In a table that may not drop locked keys, a front key still at the full count ends the
        // search, and the caller's new key goes unrecorded.
        if (rank == locked && !entry.failures.empty() && !mayDropLocked_)
            return false;
        erase(key);
        return true;
    }
    return false;
}

void SignInLimiter::Records::record(const std::string& key, std::int64_t nowMs)
{
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (entries_.size() >= maxKeys_ && !makeRoom_(nowMs))
            return;
        Entry entry;
        // The new key first enters rank 0, so place_ has a valid position to remove.
        entry.rank = 0;
        entry.position = ranks_[0].insert(ranks_[0].end(), key);
        found = entries_.emplace(key, std::move(entry)).first;
    }
    Entry& entry = found->second;
    dropExpired_(entry, nowMs);
    entry.failures.push_back(nowMs);
    // Only the newest failures are kept: with a limit of 3, times 10, 20, 30 and 40 leave 20, 30
    // and 40, so a further failure prolongs the block.
    while (static_cast<int>(entry.failures.size()) > maxFailures_)
        entry.failures.pop_front();
    place_(key, entry);
}

void SignInLimiter::Records::erase(const std::string& key)
{
    const auto found = entries_.find(key);
    if (found == entries_.end())
        return;
    ranks_[found->second.rank].erase(found->second.position);
    entries_.erase(found);
}

// ---- the limiter -----------------------------------------------------------------

SignInLimiter::SignInLimiter() : SignInLimiter(Settings{}) {}

// E-mails at the limit are not dropped for room, so a stream of new e-mails cannot lift a block.
// Sources may be dropped, so a new source still gets a record when the whole table is at the
// limit.
SignInLimiter::SignInLimiter(Settings settings)
    : settings_(settings),
      emails_(settings.maxFailures, settings.windowMs, settings.maxEmails, false),
      sources_(settings.maxFailures, settings.windowMs, settings.maxSources, true)
{
}

std::string SignInLimiter::sourceNetwork(const std::string& address)
{
    if (const std::optional<std::array<int, 4>> v4 = parseIpv4(address)) {
        std::string network;
        for (int i = 0; i < kIpv4NetworkOctets; ++i)
            network += std::to_string((*v4)[i]) + ".";
        return network + "0/24";
    }
    const std::optional<std::array<unsigned, kIpv6Groups>> v6 = parseIpv6(address);
    if (!v6)
        return std::string();
    const std::array<unsigned, kIpv6Groups>& g = *v6;
    // ::ffff:a.b.c.d is an IPv4 client seen through a dual-stack socket.
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
        return std::to_string(g[6] >> 8) + "." + std::to_string(g[6] & 0xff) + "." + std::to_string(g[7] >> 8)
            + ".0/24";
    }
    // Groups are written without "::" shortening, so different spellings share one key: "1::2"
    // gives "1:0:0:0::/64".
    std::string network;
    char group[8];
    for (int i = 0; i < kIpv6NetworkGroups; ++i) {
        std::snprintf(group, sizeof group, "%x:", g[i]);
        network += group;
    }
    return network + ":/64";
}

bool SignInLimiter::isBlocked(const std::string& email, const std::string& source, std::int64_t nowMs)
{
    RyMutexLocker locker(&lock_);
    if (emails_.failures(email, nowMs) >= settings_.maxFailures)
        return true;
    if (source.empty())
        return false;
    if (sources_.failures(source, nowMs) >= settings_.maxFailures)
        return true;
    const std::string network = sourceNetwork(source);
    // recordFailure may have counted this source under its network, so both keys are checked;
    // their counts are not added up.
    return !network.empty() && sources_.failures(network, nowMs) >= settings_.maxFailures;
}

void SignInLimiter::recordFailure(const std::string& email, const std::string& source, std::int64_t nowMs)
{
    RyMutexLocker locker(&lock_);
    emails_.record(email, nowMs);
    if (source.empty())
        return;
    // Once the table holds aggregateSourcesAfter records, a source without its own record is
    // counted under its network, which slows the table's growth. Sources already listed keep their
    // own count.
    if (sources_.contains(source) || sources_.size() < settings_.aggregateSourcesAfter) {
        sources_.record(source, nowMs);
        return;
    }
    const std::string network = sourceNetwork(source);
    sources_.record(network.empty() ? source : network, nowMs);
}

void SignInLimiter::clear(const std::string& email)
{
    RyMutexLocker locker(&lock_);
    // Failures counted against the source or its network stay until they age out.
    emails_.erase(email);
}

std::size_t SignInLimiter::emailCount()
{
    RyMutexLocker locker(&lock_);
    return emails_.size();
}

std::size_t SignInLimiter::sourceCount()
{
    RyMutexLocker locker(&lock_);
    return sources_.size();
}
