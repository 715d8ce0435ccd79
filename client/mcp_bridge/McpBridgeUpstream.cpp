#include "client/mcp_bridge/McpBridgeUpstream.h"

#include "client/mcp_bridge/McpBridgeEventStream.h"
#include "client/mcp_bridge/McpBridgeOffLoop.h"
#include "core/io/http/RyHttpClient.h"
#include "core/object/RyObject.h"
#include "core/io/http/RyHttpContext.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/runtime/RyEventLoop.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyJsonDocument.h"

#include <algorithm>

namespace {

// What a failed ending means, for the tool result's "reason": a client
// reads the code, a person the words.
RyString failureReason(std::int32_t code)
{
    switch (code) {
    case -1: return "request not started (URL not usable)";
    case -2: return "connection refused";
    case -3: return "request not written";
    case -4: return "invalid chunk size in the answer";
    case -5: return "answer broken (chunk framing or TLS write)";
    case -6: return "answer head too large";
    case -7: return "TLS read failed";
    case -8: return "answer larger than 16 MiB";
    case -9: return "answer cut short";
    case upstreamTimeoutErrorCode: return "no complete answer in time";
    default: break;
    }
    const RyString words(ry::plat::errorNumberWords(code));
    return words.isEmpty() ? RyString("transport error " + std::to_string(code)) : words;
}

// A wake-up can be lost when a completion lands between the check of the
// done flag and exec marking the loop running; each park is therefore
// bounded and the flags are read again.
constexpr int kParkSliceMs = 1000;
std::atomic<int> parkSliceMs{kParkSliceMs};

// The completion state of one call, on the waiting fiber's stack. The
// client's handlers run on other fibers of the same thread, which may
// pre-empt each other anywhere: `done` picks the one ending (exchange), and
// `settled` tells the waiter that the winner no longer touches this object.
struct UpstreamWait {
    RyHttpClient* client = nullptr;
    RyEventLoop loop;
    McpBridgeUpstreamResult result;
    RyJsonValue requestId;
    // The answer's bytes until parseBody makes them rawBody.
    RyByteArray bytes;
    std::atomic<bool> done{false};
    std::atomic<bool> settled{false};

    void complete(bool ok, int code)
    {
        if (done.exchange(true, std::memory_order_acq_rel))
            return;
        result.transportOk = ok;
        result.errorCode = code;
        if (ok)
            readResponse();
        else
            result.reason = failureReason(code);
        loop.quit();
        settled.store(true, std::memory_order_release);
    }

    void readResponse()
    {
        result.statusCode = client->statusCode();
        result.reason = client->reasonPhrase();
        // A status line may carry no phrase at all.
        if (result.reason.trimmed().isEmpty())
            result.reason = reasonPhrase(result.statusCode);
        for (const auto& [name, value] : client->responseHeaders())
            result.responseHeaders[name] = value;
        // Taken over here, turned into text by parseBody: a large body is
        // copied off the loop, and the client's own copy goes at once.
        bytes = client->takeBody();
        const auto session = result.responseHeaders.find(RyString("mcp-session-id"));
        if (session != result.responseHeaders.end())
            result.mcpSessionId = session->second;
    }

    // Once settled, on the waiting fiber (or a worker it parks for).
    void parseBody()
    {
        if (!result.transportOk)
            return;
        result.rawBody = RyString(bytes);
        bytes = RyByteArray();
        const auto type = result.responseHeaders.find(RyString("content-type"));
        if (type != result.responseHeaders.end() && McpBridgeEventStream::isEventStream(type->second)) {
            result.body = McpBridgeEventStream::answerFor(result.rawBody, requestId);
            return;
        }
        // Blank is looked for in place: a trimmed copy of a large body would
        // be one more.
        const std::string& text = result.rawBody.toStdString();
        if (text.find_first_not_of(" \t\r\n") == std::string::npos)
            return;
        RyJsonDocument document;
        RyString error;
        if (document.parse(result.rawBody, error, RyJsonQuotedText::Kept))
            result.body = document.takeRoot();
    }
};

}  // namespace

bool McpBridgeUpstream::tryEnter() noexcept
{
    int current = waiting_.load(std::memory_order_acquire);
    while (current < kMaxWaiting) {
        if (waiting_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

void McpBridgeUpstream::TEST_setParkSliceMs(int milliseconds) noexcept
{
    parkSliceMs.store(milliseconds > 0 ? milliseconds : kParkSliceMs, std::memory_order_relaxed);
}

std::int32_t McpBridgeUpstream::TEST_effectiveTimeoutMs(const McpBridgeServiceRecord& record) noexcept
{
    return record.timeoutMs > 0 ? record.timeoutMs : kDefaultTimeoutMs;
}

McpBridgeUpstreamResult McpBridgeUpstream::forwardRpc(std::shared_ptr<const McpBridgeServiceRecord> record,
                                                      const RyJsonObject& request,
                                                      const RyString& protocolVersion, const RyString& sessionId,
                                                      std::int64_t maxReplyBytes, McpBridgeOffLoop* offLoop)
{
    // Parentless and released with deleteLater: another fiber may still be
    // inside the client's signal emission when this call resumes.
    auto* client = new RyHttpClient();
    client->setHeader("Accept", "application/json, text/event-stream");
    const RyString version = protocolVersion.trimmed();
    if (!version.isEmpty())
        client->setHeader("Mcp-Protocol-Version", version);
    const RyString session = sessionId.trimmed();
    if (!session.isEmpty())
        client->setHeader("Mcp-Session-Id", session);
    const RyString token = record->bearerToken.trimmed();
    if (!token.isEmpty())
        client->setHeader("Authorization", "Bearer " + token);
    const RyString caFile = record->tlsCaFile.trimmed();
    if (!caFile.isEmpty())
        client->setCaFile(caFile);
    client->setMaxBodySize(std::min(maxReplyBytes, kMaxBodySize));

    UpstreamWait wait;
    wait.client = client;
    wait.requestId = request.at("id");
    UpstreamWait* waitPointer = &wait;
    connectToFunctionSlot<RyByteArray>(client, "finished",
                                       [waitPointer](const RyByteArray&) { waitPointer->complete(true, 0); });
    connectToFunctionSlotInt(client, "errorOccurred", [waitPointer](int code) { waitPointer->complete(false, code); });

    // The deadline is kept on the steady clock rather than in one timer, so
    // a limit beyond a single timer interval is never cut short.
    const std::int64_t deadline =
        ry::plat::steadyNanoseconds() + static_cast<std::int64_t>(TEST_effectiveTimeoutMs(*record)) * 1000000;
    // The body is handed to the client, which sends it without a copy.
    RyByteArray body;
    const auto serialize = [&body, &request] {
        const RyString text = RyJsonDocument(request).toJson(0);
        body = RyByteArray(text);
    };
    if (offLoop != nullptr)
        offLoop->run(serialize);
    else
        serialize();
    if (!client->request(RyHttpClient::Post, record->endpoint, std::move(body), "application/json"))
        wait.complete(false, -1);

    while (!wait.settled.load(std::memory_order_acquire)) {
        const std::int64_t left = deadline - ry::plat::steadyNanoseconds();
        if (left <= 0) {
            if (!wait.done.exchange(true, std::memory_order_acq_rel)) {
                client->abort();
                wait.result.transportOk = false;
                wait.result.errorCode = upstreamTimeoutErrorCode;
                wait.result.reason = failureReason(upstreamTimeoutErrorCode);
                break;
            }
            // Another ending is being written; it settles shortly.
            wait.loop.exec(1);
            continue;
        }
        const std::int64_t leftMs = (left + 999999) / 1000000;
        wait.loop.exec(static_cast<int>(std::min<std::int64_t>(leftMs, parkSliceMs.load(std::memory_order_relaxed))));
    }
    client->disconnectAll();
    client->abort();
    client->deleteLater();
    const auto parse = [&wait] { wait.parseBody(); };
    if (offLoop != nullptr && wait.bytes.size() >= McpBridgeOffLoop::kThresholdBytes)
        offLoop->run(parse);
    else
        parse();
    return std::move(wait.result);
}
