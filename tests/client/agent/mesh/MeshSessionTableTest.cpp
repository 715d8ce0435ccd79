/*
 * Drives a table that holds one session record per peer beside an index from session ids to peers.
 * The tests change it through its own methods or edit a record in place, then ask the table
 * whether records and index still agree. An in-place edit of the ids breaks that agreement until
 * reindexPeer runs for the peer.
 */
#include "client/agent/mesh/MeshSessionTable.h"

#include <gtest/gtest.h>

namespace {

MeshSession tableRecord(const char* peer, const char* id)
{
    // The rekey and retired slots stay empty, so a stored record adds just one id to the index.
    MeshSession session;
    session.peerClientId = peer;
    session.sessionId = id;
    session.handshakePending = true;
    return session;
}

void expectInvariant(const MeshSessionTable& table)
{
    RyString problem;
    // A failure is reported at this line and the test goes on, so the streamed problem text is
    // what tells one call from another.
    EXPECT_TRUE(table.checkIndexInvariant(&problem)) << problem;
}

}  // namespace

TEST(MeshSessionTableTest, FindMeshPeerInsertsADefaultRecord)
{
    MeshSessionTable table;
    MeshSession& created = table.findMeshPeer("peer-a");
    EXPECT_EQ(created.sendCounter, 1u);
    EXPECT_FALSE(created.isInitiator || created.handshakePending || created.keysReady || created.established);
    EXPECT_EQ(table.meshSessions().size(), 1u);
    // Comparing addresses shows that the second lookup returns the existing record, not an equal
    // new one.
    EXPECT_EQ(&table.findMeshPeer("peer-a"), &created);
    EXPECT_EQ(table.meshSessions().size(), 1u);
    expectInvariant(table);
}

TEST(MeshSessionTableTest, IndexCoversCurrentShadowAndRetiredIds)
{
    MeshSessionTable table;
    ASSERT_TRUE(table.store(tableRecord("a", "s-a")));
    ASSERT_TRUE(table.store(tableRecord("b", "s-b")));
    expectInvariant(table);

    MeshSession* a = table.find("a");
    // These ids are written past the table, so the index still knows only "s-a" and "s-b" and the
    // check has to fail.
    a->rekey = std::make_unique<MeshSession>();
    a->rekey->sessionId = "s-a2";
    a->retired = std::make_unique<MeshRetiredKeys>();
    a->retired->sessionId = "s-a0";
    RyString problem;
    EXPECT_FALSE(table.checkIndexInvariant(&problem));
    EXPECT_NE(problem.toStdString().find("s-a"), std::string::npos);
    ASSERT_TRUE(table.reindexPeer("a"));
    expectInvariant(table);
    EXPECT_EQ(table.peerForSession("s-a0"), RyString("a"));
    EXPECT_EQ(table.peerForSession("s-a2"), RyString("a"));
    // Peer a now owns "s-a", "s-a2" and "s-a0", and b owns "s-b", which makes 4.
    EXPECT_EQ(table.meshSessionIndex().size(), 4u);

    // Another peer cannot take over an id the index already holds.
    EXPECT_FALSE(table.store(tableRecord("c", "s-a2")));
    EXPECT_EQ(table.find("c"), nullptr);
    expectInvariant(table);

    table.dropMeshSession("a", "");
    EXPECT_EQ(table.find("a"), nullptr);
    // All three ids of a must leave with its record: 4 - 3 = 1, the entry for b.
    EXPECT_EQ(table.meshSessionIndex().size(), 1u);
    expectInvariant(table);
}

TEST(MeshSessionTableTest, DropTakeAndClear)
{
    MeshSessionTable table;
    ASSERT_TRUE(table.store(tableRecord("a", "s-a")));
    ASSERT_TRUE(table.store(tableRecord("b", "s-b")));

    struct Case {
        const char* name;
        const char* peer;
        const char* id;
        std::size_t sessionsLeft;
    };
    // The rows share one table, so their order matters. An id alone must not remove b's session,
    // while a known peer is dropped even though "old" is not its stored id "s-a".
    const Case cases[] = {
        {"blank peer and another peer's id", " ", "s-b", 2},
        {"unknown peer", "z", "", 2},
        {"peer with an older id", "a", "old", 1},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        table.dropMeshSession(row.peer, row.id);
        EXPECT_EQ(table.meshSessions().size(), row.sessionsLeft);
        expectInvariant(table);
    }

    // Peer b is the one record the loop leaves. The queued packet shows that take hands over the
    // record's contents along with its id.
    queuePendingPacket(table.find("b")->pendingPackets, RyByteArray(RyString("p")));
    MeshSession taken = table.take("b");
    EXPECT_EQ(taken.sessionId, RyString("s-b"));
    EXPECT_EQ(taken.pendingPackets.size(), 1u);
    EXPECT_TRUE(table.meshSessions().empty());
    expectInvariant(table);

    ASSERT_TRUE(table.store(tableRecord("a", "s-a")));
    ASSERT_TRUE(table.store(tableRecord("b", "s-b")));
    // The predicate picks the records to keep, so a goes, and its index entry must go too.
    table.retainIf([](const MeshSession& s) { return s.peerClientId == RyString("b"); });
    EXPECT_EQ(table.meshSessions().size(), 1u);
    expectInvariant(table);
    table.clearMeshSessions();
    EXPECT_TRUE(table.meshSessions().empty());
    EXPECT_TRUE(table.meshSessionIndex().empty());
}
