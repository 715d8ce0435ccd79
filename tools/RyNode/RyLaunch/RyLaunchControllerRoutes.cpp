// The control API's routes, their bearer rule and the upload limits.
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include "tools/RyNode/RyLaunch/RyLaunchUtils.h"
#include "core/io/http/RyHttpContext.h"
#include "core/types/RyCrypto.h"
#include "tools/RyNode/RyLaunch/RyLaunchHelp.h"
#include "tools/RyNode/RyLaunch/RyLaunchState.h"

#include <string>

namespace {

// Byte caps of 512 MiB for the deploy upload, 8 MiB for a PUT of the state and 64 KiB for the GET
// routes; registerRoutes_ ties each one to its route.
constexpr std::uint64_t kMaxBodyBytes = 536870912;
constexpr std::uint64_t kMaxStateBodyBytes = 8388608;
constexpr std::uint64_t kMaxGetBodyBytes = 65536;
// Shared on purpose: bearerRefusal_ answers with this text and authorizeRequest_ compares against
// it to decide whether a refusal counts as a failed guess. Writing the text out separately in
// either place could stop failures from being counted.
constexpr const char* kInvalidToken = "invalid bearer token";

// Cuts blanks at both ends and keeps those inside. For " abc\r\n" first is 1 and last is 3, so
// three characters are copied from position 1.
std::string trimmedBlanks(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    // Text of nothing but blanks has no first character to keep; going on with npos as the start
    // would make substr throw.
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Looks at the pattern a route was registered with, not at the requested path, so one ":topic"
// entry covers each topic. The two patterns must stay the same as those registered through
// runOpenRoute_: an open route that is missing here would still be refused by checkHead_ without a
// token.
bool isHelpPattern(const RyString& pattern)
{
    return pattern.toStdString() == "/api/launch/help" || pattern.toStdString() == "/api/launch/help/:topic";
}

void answerRefusal(RyHttpContext& context, int status, const RyString& message)
{
    // HTTP expects a 401 to name the scheme it wants. The 500 for an unconfigured token goes out
    // without the header, since no credentials could satisfy it.
    if (status == 401)
        context.setResponseHeader(RyString("www-authenticate"), RyString("Bearer"));
    RyHttpResponse::setJson(context, RyJsonValue(RyLaunchState::makeErrorJson(message)), status);
}

}  // namespace

// Sets the server's limits, then the routes, their body limits and the head check. The handlers
// capture this, so the controller must stay alive and in place for as long as the server can call
// them.
void RyLaunchController::registerRoutes_()
{
    // Starts from the server's current limits, so the fields not assigned below keep their values.
    RyHttpServerLimits limits = controlServer.limits();
    limits.maxBodyBytes = kMaxBodyBytes;
    limits.maxMultipartParts = 128;
    // A single multipart field may take 8 MiB, while the files of an upload are streamed to the
    // directory set below instead of being held in memory.
    limits.maxMultipartFieldBytes = 8388608;
    limits.streamMultipartToDisk = true;
    limits.multipartTempDir = joinRelativePath(baseDir, RyString("_runlogs/_http_multipart"));
    controlServer.setLimits(limits);

    controlServer.addRoute(RyString(), RyString("GET"), RyString("/api/launch/help"),
                           [this](const RyHttpRequest& request) {
                               return runOpenRoute_(request, [this](RyHttpContext& c) { helpOverviewRoute_(c); });
                           });
    controlServer.addRoute(RyString(), RyString("GET"), RyString("/api/launch/help/:topic"),
                           [this](const RyHttpRequest& request) {
                               return runOpenRoute_(request, [this](RyHttpContext& c) { helpTopicRoute_(c); });
                           });
    controlServer.addRoute(RyString(), RyString("GET"), RyString("/api/launch/state"),
                           [this](const RyHttpRequest& request) {
                               return runGuardedRoute_(request, [this](RyHttpContext& c) { getStateRoute_(c); });
                           });
    controlServer.addRoute(RyString(), RyString("GET"), RyString("/api/launch/logs/stream"),
                           [this](const RyHttpRequest& request) {
                               return runGuardedRoute_(request, [this](RyHttpContext& c) { logStreamRoute_(c); });
                           });
    controlServer.addRoute(RyString(), RyString("PUT"), RyString("/api/launch/state"),
                           [this](const RyHttpRequest& request) {
                               return runGuardedRoute_(request, [this](RyHttpContext& c) { putStateRoute_(c); });
                           });
    controlServer.addRoute(RyString(), RyString("POST"), RyString("/api/launch/deploy"),
                           [this](const RyHttpRequest& request) {
                               return runGuardedRoute_(request, [this](RyHttpContext& c) { deployPostRoute_(c); });
                           });
    controlServer.addRoute(RyString(), RyString("GET"), RyString("/api/launch/deploy/:jobId"),
                           [this](const RyHttpRequest& request) {
                               return runGuardedRoute_(request, [this](RyHttpContext& c) { deployGetRoute_(c); });
                           });

    // Bounded per route, so no route reads more than it can use; the
    // server-wide cap stays the upload's.
    controlServer.setRouteBodyLimit(RyString("POST"), RyString("/api/launch/deploy"), kMaxBodyBytes);
    controlServer.setRouteBodyLimit(RyString("PUT"), RyString("/api/launch/state"), kMaxStateBodyBytes);
    // A GET route added above needs its pattern in this list too; otherwise it gets no limit of
    // its own here.
    for (const char* pattern : {"/api/launch/help", "/api/launch/help/:topic", "/api/launch/state",
                                "/api/launch/logs/stream", "/api/launch/deploy/:jobId"})
        controlServer.setRouteBodyLimit(RyString("GET"), RyString(pattern), kMaxGetBodyBytes);

    // Without this an unauthenticated client could make the launcher read
    // and spool a whole upload before hearing 401.
    controlServer.setHeadCheck(
        [this](const RyHttpRequest& head, RyHttpResponse& response) { return checkHead_(head, response); });
}

// Checks the token again although checkHead_ has already done so for the same route, so a handler
// never depends on the head check being installed. On a refusal the body is skipped and the
// returned response is the one authorizeRequest_ filled in.
RyHttpResponse RyLaunchController::runGuardedRoute_(const RyHttpRequest& request, const RouteBody& body)
{
    RyHttpContext context(&request);
    if (authorizeRequest_(context)) {
        body(context);
        // A handler that returns without answering becomes a 500 with a JSON error, so the client
        // does not get an unfilled response.
        if (!context.responded)
            RyHttpResponse::setJson(
                context, RyJsonValue(RyLaunchState::makeErrorJson(RyString("route handler produced no response"))),
                500);
    }
    return context.response;
}

// The same as runGuardedRoute_ without the token check, so it is meant for the help routes alone.
RyHttpResponse RyLaunchController::runOpenRoute_(const RyHttpRequest& request, const RouteBody& body)
{
    RyHttpContext context(&request);
    body(context);
    if (!context.responded)
        RyHttpResponse::setJson(
            context, RyJsonValue(RyLaunchState::makeErrorJson(RyString("route handler produced no response"))), 500);
    return context.response;
}

// Returns 0 when the header carries the right token, otherwise the HTTP status to answer with, and
// sets message only in that case. It neither writes a response nor touches the throttle;
// authorizeRequest_ does both.
int RyLaunchController::bearerRefusal_(const RyString& authorization, RyString& message) const
{
    // Tested first, because with an empty token configured an empty presented token would compare
    // as equal.
    if (controlToken.isEmpty()) {
        message = RyString("control token not configured");
        return 500;
    }
    const std::string value = trimmedBlanks(authorization.toStdString());
    // The seven characters include the space after the scheme. A shorter value gives a shorter
    // scheme, fails the comparison below and so never reaches substr(7), which would throw on it.
    std::string scheme = value.substr(0, 7);
    // The scheme name is case-insensitive in HTTP, so only these characters are lowered; the token
    // keeps its case. "BEARER  abc" gives the scheme "bearer " and, after trimming, the token
    // "abc".
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (scheme != "bearer ") {
        message = RyString("missing bearer token");
        return 401;
    }
    const std::string presented = trimmedBlanks(value.substr(7));
    // No early exit at the first differing byte: answer times must not
    // reveal how much of a guess was right.
    if (!RyCrypto::constantTimeEquals(presented, controlToken.toStdString())) {
        message = RyString(kInvalidToken);
        return 401;
    }
    return 0;
}

// On true nothing has been written to the context; on false it holds the complete 429, 401 or 500,
// and the caller must only pass it on.
bool RyLaunchController::authorizeRequest_(RyHttpContext& context) const
{
    // Blocked before the comparison, the right token too: a guesser must
    // not learn of a hit by retrying it after the block.
    const RyString client = context.request->peerAddress.trimmed();
    const std::int64_t blockedMs = authThrottle.blockedForMs(client);
    if (blockedMs > 0) {
        // Rounded up to whole seconds, so a client that obeys does not return too early: 1500 ms
        // gives 2, and 1 ms gives 1 rather than 0.
        context.setResponseHeader(RyString("retry-after"), RyString(std::to_string((blockedMs + 999) / 1000)));
        RyHttpResponse::setJson(
            context, RyJsonValue(RyLaunchState::makeErrorJson(RyString("too many failed control API attempts"))), 429);
        return false;
    }
    RyString message;
    const int status = bearerRefusal_(context.header(RyString("authorization")), message);
    if (status == 0) {
        authThrottle.recordSuccess(client);
        return true;
    }
    // Only a wrong token counts towards the block. A request without a bearer header, or one made
    // while no token is configured, is refused without being counted.
    if (message == RyString(kInvalidToken))
        authThrottle.recordFailure(client);
    answerRefusal(context, status, message);
    return false;
}

// Runs on the request head: true lets the request go on, false ends it with response, which is
// written only in that case.
bool RyLaunchController::checkHead_(const RyHttpRequest& head, RyHttpResponse& response) const
{
    // Unknown paths and other methods reach the server's 404 and 405.
    const RyHttpRouteMatch match = controlServer.routeTable().lookup(head);
    // The kind is tested before the pointer is followed. The help patterns pass here without a
    // token, matching their registration through runOpenRoute_.
    if (match.kind != RyHttpRouteMatch::Kind::Route || !match.route || isHelpPattern(match.route->pattern))
        return true;
    RyHttpContext context(&head);
    if (authorizeRequest_(context))
        return true;
    response = context.response;
    return false;
}

void RyLaunchController::helpOverviewRoute_(RyHttpContext& context) const
{
    RyHttpResponse::setJson(context, RyJsonValue(RyLaunchHelp::buildHelpDocument(*this, std::string())), 200);
}

void RyLaunchController::helpTopicRoute_(RyHttpContext& context) const
{
    const RyString topic = context.pathParam(RyString("topic"));
    // An empty text is the sign of an unknown topic, so a topic registered with no text would be
    // answered with 404 as well.
    if (RyLaunchHelp::helpTopicText(topic.toStdString()).empty()) {
        RyHttpResponse::setJson(
            context, RyJsonValue(RyLaunchState::makeErrorJson(RyString("unknown help topic: " + topic.toStdString()))),
            404);
        return;
    }
    RyHttpResponse::setJson(context, RyJsonValue(RyLaunchHelp::buildHelpDocument(*this, topic.toStdString())), 200);
}
