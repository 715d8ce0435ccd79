/*
 * Keeps the live sessions in a map by random id and bounds their number and age. create makes a
 * session, clears out expired ones and evicts the least recently used when the map is full; find
 * renews the use stamp that both rules depend on. There is no timer: expiry is noticed only when
 * create, find or remove runs. Time comes from one replaceable clock, read before sessionsMutex is
 * taken.
 */
#include "client/mcp_bridge/McpBridgeSessions.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/crypto/RandomBytes.h"

#include <mutex>
#include <string>

namespace {

constexpr std::size_t kSessionIdBytes = 24;

}  // namespace

RyString newSessionId()
{
    unsigned char bytes[kSessionIdBytes] = {};
    if (!ry::plat::randomBytes(bytes, sizeof bytes))
        return RyString();
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * sizeof bytes);
    for (unsigned char byte : bytes) {
        // High half first, so the byte 0xA7 becomes "a7" and leading zeros are kept.
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return RyString(text);
}

McpBridgeSessions::McpBridgeSessions() : clock_(&ry::plat::steadyNanoseconds) {}

void McpBridgeSessions::TEST_setClock(std::function<std::int64_t()> clock)
{
    // Written without the mutex, so it must be called before other threads use the object.
    clock_ = clock ? std::move(clock) : std::function<std::int64_t()>(&ry::plat::steadyNanoseconds);
}

std::int64_t McpBridgeSessions::now_() const
{
    return clock_();
}

RyString McpBridgeSessions::cutUtf8(const RyString& text, std::size_t limit)
{
    const std::string& bytes = text.toStdString();
    if (bytes.size() <= limit)
        return text;
    // bytes[cut] is the first byte left out, and it exists because the text is longer than limit.
    // With the bytes 61 C3 A9 and limit 2, A9 is a continuation byte, so cut moves to 1 and only
    // "a" is kept.
    std::size_t cut = limit;
    // Back to the first byte of the sequence that would be split.
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80)
        --cut;
    return RyString(bytes.substr(0, cut));
}

void McpBridgeSessions::dropExpired_(std::int64_t now)
{
    for (auto it = sessions.begin(); it != sessions.end();) {
        // Strictly more than the limit: a session idle for exactly 24 hours is still live, as in
        // find and remove.
        if (now - it->second->lastUseNs > kIdleLimitNs)
            it = sessions.erase(it);
        else
            ++it;
    }
}

std::shared_ptr<McpBridgeSession> McpBridgeSessions::create(const RyString& protocolVersion,
                                                            const RyString& clientName,
                                                            const RyString& clientVersion)
{
    auto session = std::make_shared<McpBridgeSession>();
    session->id = newSessionId();
    if (session->id.isEmpty())
        return nullptr;
    session->protocolVersion = protocolVersion;
    session->clientName = cutUtf8(clientName, kMaxClientTextBytes);
    session->clientVersion = cutUtf8(clientVersion, kMaxClientTextBytes);
    const std::int64_t now = now_();
    session->lastUseNs = now;
    std::lock_guard<RyMutex> hold(sessionsMutex);
    // Expired sessions go first, so a live one is evicted only when the map is still full without
    // them.
    dropExpired_(now);
    if (sessions.size() >= kMaxSessions) {
        auto oldest = sessions.begin();
        for (auto it = sessions.begin(); it != sessions.end(); ++it) {
            // On equal stamps the first in id order goes. One eviction is enough, since each
            // creation adds one session: 1024 drops to 1023 and returns to 1024.
            if (it->second->lastUseNs < oldest->second->lastUseNs)
                oldest = it;
        }
        sessions.erase(oldest);
    }
    sessions[session->id] = session;
    return session;
}

std::shared_ptr<McpBridgeSession> McpBridgeSessions::find(const RyString& id)
{
    const std::int64_t now = now_();
    std::lock_guard<RyMutex> hold(sessionsMutex);
    const auto found = sessions.find(id);
    if (found == sessions.end())
        return nullptr;
    // Another thread may have stamped the session after now was read; the difference is then
    // negative and the session counts as live.
    if (now - found->second->lastUseNs > kIdleLimitNs) {
        sessions.erase(found);
        return nullptr;
    }
    found->second->lastUseNs = now;
    return found->second;
}

bool McpBridgeSessions::remove(const RyString& id)
{
    const std::int64_t now = now_();
    std::lock_guard<RyMutex> hold(sessionsMutex);
    const auto found = sessions.find(id);
    if (found == sessions.end())
        return false;
    const bool live = now - found->second->lastUseNs <= kIdleLimitNs;
    // An expired session is erased as well, but the caller is told false, as if it had already
    // gone.
    sessions.erase(found);
    return live;
}

std::size_t McpBridgeSessions::size() const
{
    std::lock_guard<RyMutex> hold(sessionsMutex);
    // May include expired sessions that no call has dropped yet.
    return sessions.size();
}
