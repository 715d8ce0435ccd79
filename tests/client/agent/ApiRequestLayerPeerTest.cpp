/*
 * Sends requests through the API request layer to a scripted service process over TLS on loopback,
 * then checks the reported result and, in some tests, the request the service saw. A test calls
 * start first, since that creates the peer and the base URL, then script, then call. The peer
 * answers on a single stream of lines, so acknowledgements and request lines must be read in the
 * order they were printed.
 */
#include "client/agent/ApiRequestLayer.h"
#include "core/object/RyObject.h"
#include "core/types/RyJsonDocument.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/net/SocketTestLoop.h"
#include "support/tls/TlsTestSupport.h"
#include "tests/client/agent/support/RecordingControlPlaneContext.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using cplanetest::RecordingControlPlaneContext;
using ry::test::PeerProcess;

std::string fakeService()
{
    return RY_TEST_PEERS_DIR "/coord_fake_service.py";
}

// The fake service with the localhost leaf (or `pair`) and the test CA
// trusted through RY_SSL_CA_FILE.
class ApiRequestLayerPeerTest : public ::testing::Test {
protected:
    void start(const ry::test::CertPair& pair)
    {
        const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
        env.set("RY_SSL_CA_FILE", certs.caA);
        peer.emplace(fakeService(), std::vector<std::string>{"--cert", pair.cert, "--key", pair.key});
        // An ASSERT in a helper leaves only the helper. After a failure here baseUrl stays empty
        // and the test body still goes on.
        ASSERT_NE(peer->port(), 0);
        baseUrl = "https://127.0.0.1:" + std::to_string(peer->port());
    }
    void script(const std::string& line)
    {
        ASSERT_TRUE(peer->writeLine(line));
        // Waiting for the acknowledgement makes sure the peer has taken the line before a request
        // goes out. It also removes it from the stream, so the next readLine in a test gets the
        // request.
        const std::string ack = peer->readLine();
        ASSERT_EQ(ack.rfind("SCRIPTED ", 0), 0u) << ack;
    }
    // One call through the layer with real clients; the result once it came
    // within `limit`. The loop's own limit lies further out: the wait for the
    // completion fails first and the body unwinds, freeing the layer and its
    // context (a loop limit that fired first left them on the parked fiber).
    std::optional<UserHttpResult_> call(int method, const std::string& path, const std::string& token = "",
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
    {
        constexpr std::chrono::milliseconds kUnwindMargin{10000};
        // Both live outside the loop body because the completion writes to them by reference and
        // they are read after the body has ended.
        std::optional<UserHttpResult_> outcome;
        int calls = 0;
        ry::test::runInLoop(
            [&] {
                // Declared before the context, which holds a pointer to it, so that it is
                // destroyed after the context.
                RyObject agent;
                RecordingControlPlaneContext context;
                context.realHttpParent = &agent;
                context.session().baseUrl = RyString(baseUrl);
                context.session().sessionToken = RyString(token);
                context.layer().sendApiRequest(method, RyString(path), RyByteArray(), RyString(),
                                               [&](const UserHttpResult_& result) {
                                                   ++calls;
                                                   outcome = result;
                                               });
                ry::test::loopUntil([&] { return calls > 0; }, "the completion", static_cast<int>(limit.count()));
                // Anything late would come now.
                ry::test::spinLoop(20);
            },
            limit + kUnwindMargin);
        // Catches a second completion. No completion at all passes here, but leaves the result
        // empty, which each test asserts against before using it.
        EXPECT_LE(calls, 1);
        return outcome;
    }

    // Declared before the peer, so the peer is destroyed first and the environment after it.
    ry::test::ScopedTlsEnvironment env;
    std::optional<PeerProcess> peer;
    std::string baseUrl;
};

TEST_F(ApiRequestLayerPeerTest, TheWireCarriesTheJsonAcceptAndTheBearerToken)
{
    start(ry::test::TlsCertificates::get().localhostA);
    script(R"(ROUTE GET /api/app/me 200 {"email": "u@x"})");
    // The blanks around the token are deliberate: the header checked below must hold it trimmed.
    const std::optional<UserHttpResult_> result = call(RyHttpClient::Get, "/api/app/me", " tok-w ");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->completed);
    EXPECT_EQ(result->statusCode, 200);
    EXPECT_EQ(std::string(result->body.data(), result->body.size()), R"({"email": "u@x"})");
    EXPECT_EQ(result->headers.at("content-type"), RyString("application/json"));

    const std::string request = peer->readLine();
    ASSERT_EQ(request.rfind("REQUEST GET /api/app/me ", 0), 0u) << request;
    // The prefix "REQUEST GET /api/app/me " is 24 characters long. The headers' JSON runs from
    // there to the last blank of the line; searching from the end matters because the JSON may
    // contain blanks itself.
    const std::string headersJson = request.substr(24, request.rfind(' ') - 24);
    const RyJsonObject headers = RyJsonDocument::fromJson(RyString(headersJson)).object();
    EXPECT_EQ(headers.at("accept").toString(), RyString("application/json"));
    EXPECT_EQ(headers.at("connection").toString(), RyString("close"));
    EXPECT_EQ(headers.at("user-agent").toString(), RyString("RyHttpClient/1.0"));
    EXPECT_EQ(headers.at("authorization").toString(), RyString("Bearer tok-w"));
    // A GET with an empty body must not announce a content type.
    EXPECT_FALSE(headers.contains("content-type"));
}

TEST_F(ApiRequestLayerPeerTest, ADropIsAnIncompleteResponse)
{
    start(ry::test::TlsCertificates::get().localhostA);
    script("DROP GET /api/app/me");
    const std::optional<UserHttpResult_> result = call(RyHttpClient::Get, "/api/app/me");
    ASSERT_TRUE(result);
    // The connection was made but no full response came, so the result must say incomplete instead
    // of passing as an empty success.
    EXPECT_FALSE(result->completed);
    EXPECT_EQ(result->errorCode, -9);
    EXPECT_EQ(apitext::apiErrorText(*result, ""), RyString("Request transport failed"));
}

TEST_F(ApiRequestLayerPeerTest, ALeafForAnotherNameIsATransportFailure)
{
    // The peer presents a different leaf from the other tests. No route is scripted, because the
    // call should fail without a response.
    start(ry::test::TlsCertificates::get().otherA);
    const std::optional<UserHttpResult_> result = call(RyHttpClient::Get, "/api/app/me", "tok");
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->completed);
    EXPECT_EQ(result->errorCode, -2146893048);
    // The text is the same as for a dropped connection; only errorCode tells the two apart.
    EXPECT_EQ(apitext::apiErrorText(*result, ""), RyString("Request transport failed"));
}

TEST_F(ApiRequestLayerPeerTest, ARedirectIsNotFollowed)
{
    start(ry::test::TlsCertificates::get().localhostA);
    script("ROUTE GET /api/workspaces 302 -");
    // The target is a different port from the peer's, so a layer that followed it could not report
    // the 302 and this header as its result.
    script("HEADER GET /api/workspaces Location https://127.0.0.1:1/elsewhere");
    const std::optional<UserHttpResult_> result = call(RyHttpClient::Get, "/api/workspaces", "tok");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->completed);
    EXPECT_EQ(result->statusCode, 302);
    EXPECT_EQ(result->headers.at("location"), RyString("https://127.0.0.1:1/elsewhere"));
    // This line must be read before the next script call, which expects its acknowledgement to be
    // the next line on the stream.
    EXPECT_EQ(peer->readLine().rfind("REQUEST GET /api/workspaces ", 0), 0u);
    // A marker request: the next line the peer prints is its, not a second one.
    script("ROUTE GET /marker 204 -");
    ASSERT_TRUE(call(RyHttpClient::Get, "/marker"));
    EXPECT_EQ(peer->readLine().rfind("REQUEST GET /marker ", 0), 0u);
}

TEST_F(ApiRequestLayerPeerTest, ASilentServiceTimesOutOnce)
{
    start(ry::test::TlsCertificates::get().localhostA);
    script("SILENT GET /api/app/me");
    // The wait is raised from 10 to 40 seconds so that the layer's own timeout ends the call, not
    // the test's. With the margin the loop's limit is 50 seconds.
    const std::optional<UserHttpResult_> result =
        call(RyHttpClient::Get, "/api/app/me", "tok", std::chrono::milliseconds(40000));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->completed);
    EXPECT_EQ(result->errorCode, -1001);
    // With no response received, the status and body must stay at their empty values.
    EXPECT_EQ(result->statusCode, 0);
    EXPECT_TRUE(result->body.isEmpty());
}

}  // namespace
