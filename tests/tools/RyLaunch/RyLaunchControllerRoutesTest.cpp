// The control API's routes and bearer rule, driven by curl and a raw client
// against the real program with token "launch-test-token".
#include "LaunchApiSupport.h"

#include "core/io/http/RyHttpContext.h"
#include "core/types/RyJsonDocument.h"
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace launchtest;

namespace {

// Checks who may call the control API and how much they may send. Most requests go to the launched
// program: http() sends the ordinary ones, and sendWhole() those written out byte by byte, such as
// bodies cut short or merely announced. The answers show the order of the checks: path and method
// first, then the token, then the body limit, and the route's own code last. The closing test
// calls runGuardedRoute_ directly on controllers that never listen.
class RyLaunchControllerRoutesTest : public LaunchApiTest {};

// Compared byte for byte with the answer. No bearer scheme at all gives the first, a bearer token
// that does not match gives the second.
const char* const kMissing = R"({"error": "missing bearer token","ok": false})";
const char* const kInvalid = R"({"error": "invalid bearer token","ok": false})";

// The hostile client's JSON result for `request` sent in one piece.
RyJsonObject sendWhole(const std::string& folder, std::uint16_t port, const std::string& request)
{
    // The same file serves each call and is truncated, so no tail of a longer request is left. The
    // stream is a temporary and closes at the end of its statement, which puts all bytes in place
    // before the client starts.
    const std::string file = folder + "/request.bin";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << request;
    std::string out;
    // A client that fails is reported here, but the function goes on and parses whatever it
    // printed.
    EXPECT_EQ(runCommand({"python3", std::string(RY_TEST_PEERS_DIR) + "/hostile_client.py", "--port",
                          std::to_string(port), "--input-file", file, "--delivery", "whole", "--timeout", "25"},
                         out),
              0)
        << out;
    return RyJsonDocument::fromJson(RyString(out)).root().toObject();
}

// Builds a request whose body is exactly bodyBytes long by padding the file part. The head must
// end with a line end, as more headers are added right after it.
std::string multipartRequest(const std::string& head, std::size_t bodyBytes)
{
    const std::string start = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n";
    const std::string end = "\r\n--b--\r\n";
    // The framing takes 110 and 9 bytes, so a body of 1 MiB (1048576) gets 1048457 bytes of
    // filler. A bodyBytes below 119 would wrap around, the type being unsigned.
    const std::size_t fill = bodyBytes - start.size() - end.size();
    return head + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " + std::to_string(bodyBytes) +
           "\r\n\r\n" + start + std::string(fill, 'x') + end;
}

// A folder that does not exist counts as empty, because a refused upload may never have caused the
// spool folder to be made. The error code keeps the check from throwing.
std::size_t entriesIn(const std::string& folder)
{
    std::error_code ignored;
    if (!std::filesystem::is_directory(folder, ignored))
        return 0;
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++n;
    return n;
}

}  // namespace

TEST_F(RyLaunchControllerRoutesTest, AuthorisationTable)
{
    startLauncher(R"({"nodes": []})");
    struct Row {
        const char* name;
        std::vector<std::string> headers;
        const char* path;
        int status;
        const char* body;  // exact body, or nullptr for any
    };
    // The scheme ignores case and blanks around the token are dropped, but the token itself must
    // match in case and length. Another scheme counts as a missing token, not as a wrong one. Just
    // two rows send a wrong token: a fourth failure would block the client and turn later answers
    // into 429.
    const std::vector<Row> rows = {
        {"lower-case scheme", {"Authorization: bearer launch-test-token"}, "/api/launch/state", 200, nullptr},
        {"blanks around", {"Authorization:    Bearer launch-test-token   "}, "/api/launch/state", 200, nullptr},
        {"two blanks between", {"Authorization: Bearer  launch-test-token"}, "/api/launch/state", 200, nullptr},
        {"scheme alone", {"Authorization: Bearer"}, "/api/launch/state", 401, kMissing},
        {"basic scheme", {"Authorization: Basic x"}, "/api/launch/state", 401, kMissing},
        {"token in other case", {"Authorization: Bearer LAUNCH-TEST-TOKEN"}, "/api/launch/state", 401, kInvalid},
        {"longer token", {"Authorization: Bearer launch-test-tokenT"}, "/api/launch/state", 401, kInvalid},
        {"no header", {}, "/api/launch/state", 401, kMissing},
        {"no header on the stream", {}, "/api/launch/logs/stream", 401, kMissing},
        {"no header on a job", {}, "/api/launch/deploy/x", 401, kMissing},
        {"help is open", {}, "/api/launch/help", 200, nullptr},
        {"a help topic is open", {}, "/api/launch/help/sse", 200, nullptr},
        {"an unknown help topic", {}, "/api/launch/help/nope", 404,
         R"({"error": "unknown help topic: nope","ok": false})"},
        {"unknown path without token", {}, "/api/launch/nothing", 404, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The header list given here replaces the default one, which carries the right token; an
        // empty list sends no authorisation at all.
        const HttpAnswer answer = http("GET", row.path, "", row.headers);
        EXPECT_EQ(answer.status, row.status) << answer.body;
        if (row.body != nullptr) {
            EXPECT_EQ(answer.body, row.body);
        }
        // The challenge header belongs to 401 answers and must be absent from the others,
        // including 404.
        const auto challenge = answer.headers.find("www-authenticate");
        if (row.status == 401) {
            ASSERT_NE(challenge, answer.headers.end());
            EXPECT_EQ(challenge->second, "Bearer");
        } else {
            EXPECT_EQ(challenge, answer.headers.end());
        }
    }
    // Sent without a token and still answered 405, so the method is settled before the token is
    // looked at.
    HttpAnswer wrongMethod = http("DELETE", "/api/launch/state", "", {});
    EXPECT_EQ(wrongMethod.status, 405);
    EXPECT_EQ(wrongMethod.headers["allow"], "GET, PUT") << wrongMethod.headers["allow"];
}

TEST_F(RyLaunchControllerRoutesTest, BodiesAreAdmittedOnlyAfterTheTokenAndWithinTheRouteLimit)
{
    startLauncher(R"({"nodes": []})");
    // Multipart bodies are spooled to disk here, so an empty folder shows that nothing of the
    // refused upload was written.
    const std::string spool = base_ + "/_runlogs/_http_multipart";

    // 64 MiB without a token: the head alone decides, before the body.
    const RyJsonObject refused =
        sendWhole(root_, port_, multipartRequest("POST /api/launch/deploy HTTP/1.1\r\nHost: x\r\n", 64u << 20));
    ASSERT_EQ(refused.at("responses").toArray().size(), 1u) << RyJsonDocument(refused).toJson(0);
    const RyJsonObject first = refused.at("responses").toArray().at(0).toObject();
    EXPECT_EQ(first.at("status").toInt(), 401);
    EXPECT_FALSE(refused.at("reset").toBool()) << "the 401 must arrive whole";
    EXPECT_EQ(entriesIn(spool), 0u);

    // Only the head and a first MiB of an announced 64 MiB: the answer
    // cannot wait for the rest.
    const std::string partial =
        multipartRequest("POST /api/launch/deploy HTTP/1.1\r\nHost: x\r\n", 64u << 20).substr(0, 1u << 20);
    // The head still announces 67108864 bytes while 1048576 minus the head are sent. An answer
    // without a timeout proves that the server did not wait for the rest.
    const RyJsonObject early = sendWhole(root_, port_, partial);
    ASSERT_EQ(early.at("responses").toArray().size(), 1u) << RyJsonDocument(early).toJson(0);
    EXPECT_EQ(early.at("responses").toArray().at(0).toObject().at("status").toInt(), 401);
    EXPECT_FALSE(early.at("timed_out").toBool());

    // A state body announced past 8 MiB: 413 before it is sent.
    const RyJsonObject tooLarge = sendWhole(
        root_, port_,
        "PUT /api/launch/state HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer launch-test-token\r\n"
        "Content-Length: 9437184\r\n\r\n");
    // 9437184 bytes are 9 MiB, one above the limit. No body byte was sent, so the refusal rests on
    // the announced length alone.
    ASSERT_EQ(tooLarge.at("responses").toArray().size(), 1u);
    EXPECT_EQ(tooLarge.at("responses").toArray().at(0).toObject().at("status").toInt(), 413);

    // A GET route takes no more than 64 KiB.
    const RyJsonObject getBody = sendWhole(root_, port_,
                                           "GET /api/launch/state HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                                           "launch-test-token\r\nContent-Length: 65537\r\n\r\n");
    // 65537 is one byte above 64 KiB, so this tests the edge of the limit.
    ASSERT_EQ(getBody.at("responses").toArray().size(), 1u);
    EXPECT_EQ(getBody.at("responses").toArray().at(0).toObject().at("status").toInt(), 413);

    // With the token the upload is read, spooled and reaches the deploy
    // route, which finds no manifest in it.
    const RyJsonObject admitted = sendWhole(
        root_, port_,
        multipartRequest("POST /api/launch/deploy HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer launch-test-token\r\n"
                         "Connection: close\r\n",
                         1u << 20));
    ASSERT_EQ(admitted.at("responses").toArray().size(), 1u) << RyJsonDocument(admitted).toJson(0);
    const RyJsonObject answer = admitted.at("responses").toArray().at(0).toObject();
    // The form's one part is named "file", so this 400 comes from the deploy route itself, after
    // the whole body was read.
    EXPECT_EQ(answer.at("status").toInt(), 400);
    std::string body;
    // The client gives the body as hex, two digits a byte: "7b" becomes 123, an opening brace. The
    // condition also copes with an empty body and leaves out an odd last digit.
    for (std::size_t i = 0; i + 1 < answer.at("body").toString().size(); i += 2)
        body += static_cast<char>(std::stoi(answer.at("body").toString().toStdString().substr(i, 2), nullptr, 16));
    EXPECT_EQ(body, R"({"error": "missing multipart part: manifest","ok": false})");
}

// Walks through one whole cycle of the failure count: free failures, a block that holds for the
// right token too, its end, and a fresh count. The steps build on each other, since the launcher
// keeps the count between requests.
TEST_F(RyLaunchControllerRoutesTest, WrongTokensBlockTheClientForAGrowingWhileTheRightOneToo)
{
    startLauncher(R"({"nodes": []})");
    const std::vector<std::string> wrong{"Authorization: Bearer launch-test-tokeN"};
    // Missing tokens guess nothing and are not counted.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(http("GET", "/api/launch/state", "", {}).status, 401);
    // Three free failures; the fourth starts a block.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(http("GET", "/api/launch/state", "", wrong).status, 401) << "failure " << i + 1;
    // No header list is given, so this request carries the right token.
    const HttpAnswer blocked = http("GET", "/api/launch/state");
    EXPECT_EQ(blocked.status, 429) << "the right token waits for the block too";
    EXPECT_EQ(blocked.body, R"({"error": "too many failed control API attempts","ok": false})");
    ASSERT_NE(blocked.headers.find("retry-after"), blocked.headers.end());
    EXPECT_EQ(blocked.headers.at("retry-after"), "1");
    EXPECT_EQ(http("GET", "/api/launch/help").status, 200) << "help stays open";

    // Once the block ran out the right token passes and clears the count.
    HttpAnswer passed;
    // Bounds the polling, so a block that never ends fails the check below and does not hang the
    // test. The loop relies on requests with the right token not prolonging the block.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((passed = http("GET", "/api/launch/state")).status == 429 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(passed.status, 200) << "the block never ended";
    // Had the success not cleared the count, the first of these would start a new block and the
    // second would get 429.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(http("GET", "/api/launch/state", "", wrong).status, 401) << "free again, failure " << i + 1;
}

TEST_F(RyLaunchControllerRoutesTest, GuardedBodyThatAnswersNothingGets500)
{
    RyLaunchController controller(nullptr, RyJsonObject(), RyString("/tmp"), RyString(), RyString("s"), 0, true,
                                  RyString(), 0, RyString("launch-test-token"), nullptr);
    RyHttpRequest request;
    request.method = "GET";
    request.path = "/api/launch/state";
    request.headers["authorization"] = "Bearer launch-test-token";
    // The token is right and the handler runs but leaves the response untouched. That must become
    // an error and not an empty success.
    const RyHttpResponse silent = controller.runGuardedRoute_(request, [](RyHttpContext&) {});
    EXPECT_EQ(silent.status, 500);
    EXPECT_EQ(std::string(silent.body.data(), silent.body.size()), R"({"error": "route handler produced no response","ok": false})");

    bool ran = false;
    request.headers["authorization"] = "Bearer x";
    // The flag shows that the guard answers by itself and does not call the handler at all.
    const RyHttpResponse refused = controller.runGuardedRoute_(request, [&ran](RyHttpContext&) { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(refused.status, 401);

    RyLaunchController tokenless(nullptr, RyJsonObject(), RyString("/tmp"), RyString(), RyString("s"), 0, true,
                                 RyString(), 0, RyString(), nullptr);
    // The request still carries a bearer token, yet the answer is 500 and not 401: an empty
    // configured token closes the route to all callers and does not match anything.
    const RyHttpResponse unset = tokenless.runGuardedRoute_(request, [&ran](RyHttpContext&) { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(unset.status, 500);
    EXPECT_EQ(std::string(unset.body.data(), unset.body.size()), R"({"error": "control token not configured","ok": false})");
}
