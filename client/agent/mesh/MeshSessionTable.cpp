/*
 * Keeps session records in one map keyed by peer and a second map from session id back to peer, so
 * finding the peer for an id needs no scan of the records. Storing a record first removes the
 * peer's index rows, then replaces the record, then derives the rows again through idsOf. Public
 * non-const calls fire the change hook on entry, before their own changes, and nested calls fire
 * it again: store runs reindexPeer, which runs find.
 */
#include "client/agent/mesh/MeshSessionTable.h"

#include <algorithm>
#include <vector>

namespace {

// An id shared by several slots is listed once: current s1, shadow s2 and retired s1 give {s1,
// s2}. checkIndexInvariant counts this list, and a repeat would push its total above the index
// size.
std::vector<RyString> idsOf(const MeshSession& session)
{
    std::vector<RyString> ids;
    auto add = [&ids](const RyString& id) {
        if (!id.isEmpty() && std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    };
    add(session.sessionId);
    if (session.rekey)
        add(session.rekey->sessionId);
    if (session.retired)
        add(session.retired->sessionId);
    return ids;
}

}  // namespace

// A new record gets no index row here; ids written through the returned reference stay unknown to
// peerForSession until reindexPeer runs.
MeshSession& MeshSessionTable::findMeshPeer(const RyString& clientId)
{
    notifyChange_();
    auto it = sessions_.find(clientId);
    if (it == sessions_.end())
        it = sessions_.emplace(clientId, MeshSession()).first;
    return it->second;
}

MeshSession* MeshSessionTable::find(const RyString& clientId)
{
    notifyChange_();
    auto it = sessions_.find(clientId);
    return it == sessions_.end() ? nullptr : &it->second;
}

const MeshSession* MeshSessionTable::find(const RyString& clientId) const
{
    auto it = sessions_.find(clientId);
    return it == sessions_.end() ? nullptr : &it->second;
}

RyString MeshSessionTable::peerForSession(const RyString& sessionId) const
{
    auto it = index_.find(sessionId);
    return it == index_.end() ? RyString() : it->second;
}

bool MeshSessionTable::store(MeshSession&& session)
{
    notifyChange_();
    const RyString peer = session.peerClientId;
    // Every id is checked before anything changes, so a refusal leaves both maps and the caller's
    // session as they were.
    for (const RyString& id : idsOf(session)) {
        auto it = index_.find(id);
        if (it != index_.end() && it->second != peer)
            return false;
    }
    unindexPeer_(peer);
    sessions_.insert_or_assign(peer, std::move(session));
    return reindexPeer(peer);
}

void MeshSessionTable::dropMeshSession(const RyString& clientIdArgument, const RyString& sessionIdArgument)
{
    notifyChange_();
    // Callers often pass the record's own fields; they die with it below.
    const RyString clientId = clientIdArgument;
    const RyString sessionId = sessionIdArgument;
    if (!clientId.trimmed().isEmpty()) {
        unindexPeer_(clientId);
        sessions_.erase(clientId);
    }
    if (!sessionId.trimmed().isEmpty()) {
        auto it = index_.find(sessionId);
        if (it != index_.end() && it->second == clientId)
            index_.erase(it);
    }
}

MeshSession MeshSessionTable::take(const RyString& clientIdArgument)
{
    notifyChange_();
    // A copy, because the argument may refer to a value inside index_, which unindexPeer_ erases
    // while still comparing against it.
    const RyString clientId = clientIdArgument;
    MeshSession out;
    auto it = sessions_.find(clientId);
    if (it == sessions_.end())
        return out;
    unindexPeer_(clientId);
    out = std::move(it->second);
    sessions_.erase(it);
    return out;
}

void MeshSessionTable::clearMeshSessions()
{
    notifyChange_();
    sessions_.clear();
    index_.clear();
}

bool MeshSessionTable::reindexPeer(const RyString& clientIdArgument)
{
    notifyChange_();
    const RyString clientId = clientIdArgument;
    unindexPeer_(clientId);
    const MeshSession* session = find(clientId);
    if (session == nullptr)
        return true;
    bool ok = true;
    for (const RyString& id : idsOf(*session)) {
        // emplace leaves an existing row alone. This peer's rows were just removed and idsOf has
        // no repeats, so a failed insert means another peer holds the id.
        auto [it, inserted] = index_.emplace(id, clientId);
        if (!inserted && it->second != clientId)
            ok = false;
    }
    return ok;
}

bool MeshSessionTable::checkIndexInvariant(RyString* problem) const
{
    auto fail = [problem](const RyString& text) {
        if (problem != nullptr)
            *problem = text;
        return false;
    };
    std::size_t expected = 0;
    for (const auto& [peer, session] : sessions_) {
        for (const RyString& id : idsOf(session)) {
            ++expected;
            auto it = index_.find(id);
            if (it == index_.end())
                return fail("session id " + id + " of " + peer + " is not indexed");
            if (it->second != peer)
                return fail("session id " + id + " of " + peer + " is indexed to " + it->second);
        }
    }
    // Each id was found under its own peer by now, so a larger index means leftover rows: 3 ids
    // against 4 rows is one stale row.
    if (index_.size() != expected)
        return fail("the index holds " + RyString::number(static_cast<unsigned long>(index_.size()))
                    + " entries for " + RyString::number(static_cast<unsigned long>(expected)) + " ids");
    if (problem != nullptr)
        problem->clear();
    return true;
}

void MeshSessionTable::unindexPeer_(const RyString& clientId)
{
    // Matches by owner, not by the record's ids: a caller may have changed those in place, and the
    // old ids would stay indexed.
    for (auto it = index_.begin(); it != index_.end();)
        it = it->second == clientId ? index_.erase(it) : std::next(it);
}

void MeshSessionTable::rebuildIndex_()
{
    index_.clear();
    for (const auto& [peer, session] : sessions_) {
        for (const RyString& id : idsOf(session))
            index_.emplace(id, peer);
    }
}
