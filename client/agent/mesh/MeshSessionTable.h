// MeshSessionTable: the agent's session records by peer client id
// (meshSessions) and the reverse index by session id (meshSessionIndex)
// through which the data path recognises frames.
//
// Invariant, restored by every operation here and checked by
// checkIndexInvariant: the index holds exactly one entry per non-empty
// session id of each record's current session, shadow (rekey) and retired
// keys, mapping it to the record's key, and nothing else. Callers that change
// a record's ids in place call reindexPeer afterwards.
//
// Keys are used as given; callers trim peer ids. Records move, never copy.
// Agent thread only; no lock.
#pragma once

#include "client/agent/mesh/MeshSession.h"
#include "core/types/RyString.h"

#include <functional>
#include <map>

class MeshSessionTable {
public:
    using Sessions = std::map<RyString, MeshSession>;
    // Called at the start of every operation that may change a record or the
    // index (every non-const access), on the agent's thread; the data plane
    // uses it to republish its snapshot.
    void setChangeHook(std::function<void()> hook) { changeHook_ = std::move(hook); }
    using Index = std::map<RyString, RyString>;

    const Sessions& meshSessions() const noexcept { return sessions_; }
    const Index& meshSessionIndex() const noexcept { return index_; }

    // The record under `clientId`, a default one inserted first when absent.
    MeshSession& findMeshPeer(const RyString& clientId);
    // Null when the peer has no record.
    MeshSession* find(const RyString& clientId);
    const MeshSession* find(const RyString& clientId) const;
    // The peer whose current, shadow or retired id this is; empty when none.
    RyString peerForSession(const RyString& sessionId) const;

    // Stores the record under its peerClientId (replacing any) and indexes
    // its ids. An id already indexed to another peer is not taken over: the
    // call stores nothing and answers false.
    bool store(MeshSession&& session);
    // Removes the peer's record whatever its ids, and the entries of its
    // ids; then the given session id too when it still names that peer.
    // Blank arguments are skipped.
    void dropMeshSession(const RyString& clientId, const RyString& sessionId);
    // Moves the peer's record out (empty record when none) and unindexes it.
    MeshSession take(const RyString& clientId);
    void clearMeshSessions();

    // Re-derives the peer's index entries from its record (removes them when
    // the peer has none). False when an id of the record is indexed to
    // another peer; that id then stays with the other peer.
    bool reindexPeer(const RyString& clientId);
    // Keeps only the records `keep` answers true for, then rebuilds the
    // index.
    template <typename Predicate>
    void retainIf(Predicate keep)
    {
        notifyChange_();
        for (auto it = sessions_.begin(); it != sessions_.end();)
            it = keep(it->second) ? std::next(it) : sessions_.erase(it);
        rebuildIndex_();
    }

    // True when the invariant holds; otherwise `problem` names the first
    // entry that breaks it.
    bool checkIndexInvariant(RyString* problem = nullptr) const;

private:
    void notifyChange_() const
    {
        if (changeHook_)
            changeHook_();
    }
    void unindexPeer_(const RyString& clientId);
    void rebuildIndex_();

    Sessions sessions_;
    Index index_;
    std::function<void()> changeHook_;
};
