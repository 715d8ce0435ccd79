/*
 * Checks three things about MeshPlane: repeated identity failures do not flood the log, a new
 * plane starts out empty, and changes in relay readiness reach the context. The fake context
 * records log lines and callbacks, and the failures come from crypto providers that are swapped in
 * for a while. Those providers are plain pointers, so each has to be taken out again before it is
 * destroyed.
 */
#include "client/agent/mesh/MeshPlane.h"

#include "support/fs/FsTestSupport.h"
#include "core/platform/fake/crypto/FaultyCryptoProvider.h"
#include "core/platform/fake/crypto/FaultyPeerCryptoProvider.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2BindFrame.h"
#include "support/mesh/FakeMeshContext.h"
#include "support/mesh/FakeMeshDatagramSocket.h"

#include <gtest/gtest.h>

namespace {

// Routes the wire library's crypto through `provider` for one scope.
class ScopedPeerCrypto {
public:
    // The provider is borrowed and must outlive this object, so declare it first. Leaving the
    // scope sets null and does not bring back an earlier provider, so these scopes do not nest.
    explicit ScopedPeerCrypto(ry::plat::PeerCryptoProvider* provider) { MeshV2Crypto::TEST_setProvider(provider); }
    ~ScopedPeerCrypto() { MeshV2Crypto::TEST_setProvider(nullptr); }
    ScopedPeerCrypto(const ScopedPeerCrypto&) = delete;
    ScopedPeerCrypto& operator=(const ScopedPeerCrypto&) = delete;
};

}  // namespace

// A failure is logged when its cause differs from the one before. Ten equal failures give one
// line, the digest failure a second. The first cause coming back gives a third, so the comparison
// is with the last error and not with all seen so far.
TEST(MeshPlaneTest, EachFailureCauseIsLoggedOnce)
{
    ScopedHome home("ry_mesh_plane");
    FakeMeshContext context;
    MeshPlane plane(context);
    const RyString prefix = "Mesh V2 identity error: ";
    {
        ry::plat::fake::FaultyPeerCryptoProvider failing(ry::plat::fake::FaultyPeerCryptoProvider::Fault::Generate);
        ScopedPeerCrypto scoped(&failing);
        for (int i = 0; i < 10; ++i)
            EXPECT_FALSE(plane.ensureMeshIdentity());
        EXPECT_EQ(context.lines, std::vector<RyString>{prefix + "OpenSSL error"});
        EXPECT_EQ(plane.lastMeshError(), RyString("OpenSSL error"));
    }
    {
        ry::plat::fake::FaultyCryptoProvider digest(ry::plat::fake::FaultyCryptoProvider::Fault::FinishDigest);
        plane.meshIdentity().TEST_setHashProvider(&digest);
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(plane.ensureMeshIdentity());
        // The digest provider dies at the end of this block, so the identity must let go of it
        // here.
        plane.meshIdentity().TEST_setHashProvider(nullptr);
        EXPECT_EQ(context.countStartingWith(prefix), 2);
    }
    {
        ry::plat::fake::FaultyPeerCryptoProvider failing(ry::plat::fake::FaultyPeerCryptoProvider::Fault::Generate);
        ScopedPeerCrypto scoped(&failing);
        EXPECT_FALSE(plane.ensureMeshIdentity());
        EXPECT_FALSE(plane.ensureMeshIdentity());
        EXPECT_EQ(context.countStartingWith(prefix), 3);
    }
    // The first success clears the stored error and adds no line.
    EXPECT_TRUE(plane.ensureMeshIdentity()) << plane.lastMeshError();
    EXPECT_TRUE(plane.lastMeshError().isEmpty());
    EXPECT_EQ(context.countStartingWith(prefix), 3);
    EXPECT_TRUE(plane.meshIdentity().isComplete());
}

TEST(MeshPlaneTest, OwnsAnEmptyDirectory)
{
    FakeMeshContext context;
    MeshPlane plane(context);
    EXPECT_TRUE(plane.peerDirectory().entries().empty());
    EXPECT_TRUE(plane.peerDirectory().siteRoutes().isEmpty());
    // Building the plane does not load the identity; that waits for ensureMeshIdentity.
    EXPECT_FALSE(plane.meshIdentity().isLoaded());
    EXPECT_TRUE(context.lines.empty());
}

TEST(MeshPlaneTest, TheRelayBecomingReadyAndItsResetAreEachToldWithTheNewState)
{
    ScopedHome home("ry_mesh_plane");
    FakeMeshContext context;
    context.clientId = "agent-a";
    MeshPlane plane(context, std::make_unique<FakeMeshDatagramSocket>());
    // The plane owns the socket now, so the test borrows it back. The cast is valid because this
    // very type was passed in above.
    auto& socket = static_cast<FakeMeshDatagramSocket&>(plane.udpRelay().socket());
    std::vector<bool> told;
    // The readiness is read inside the callback, so the list records what the relay said at the
    // moment of the call. A notice sent before the state changed would leave the old value here.
    context.onRelayStateChanged = [&] { told.push_back(plane.udpRelay().meshRelayReady()); };

    constexpr int kRelayPort = 9999;
    const RyJsonObject reply{{"meshV2", RyJsonValue(RyJsonObject{
                                            {"udpPort", RyJsonValue(kRelayPort)},
                                            {"udpBindToken", RyJsonValue("tok")},
                                            {"udpHost", RyJsonValue("127.0.0.1")},
                                            {"transport", RyJsonValue(RyJsonObject{{"supportsUdp", RyJsonValue(true)}})}})}};
    ASSERT_TRUE(plane.udpRelay().configureMeshUdpRelay(reply));
    // The frame repeats the client id and token and arrives from the relay's own host and port.
    // After it the relay counts as ready.
    socket.deliver(encodeMeshV2BindFrame(MeshV2BindFrame{"agent-a", "tok"}), "127.0.0.1", kRelayPort);
    ASSERT_TRUE(plane.udpRelay().meshRelayReady());
    EXPECT_EQ(told, (std::vector<bool>{true})) << "the relay's readiness was not told";

    plane.udpRelay().resetMeshUdpRelay();
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(told, (std::vector<bool>{true, false})) << "the reset was told before the relay read as not ready";
}
