/*
 * Turns route patterns into scored segment lists, keeps the routes sorted by that score and
 * answers requests from the first one that fits. Registration runs through insert_, which
 * normalises and compiles the pattern before placing the route; a request runs through walk_,
 * which tests the redirect policy, splits the path and compares it with the stored segments. walk_
 * only reports an outcome in an RyHttpRouteMatch. The dispatch methods act on it, either through a
 * responder or into a response, and share answerWithoutRoute_ for the 405 and not-found cases. The
 * const methods change no member of the table, and the one scratch buffer is per thread.
 */
#include "core/io/http/RyHttpRouteTable.h"

#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpText.h"
#include "core/base/RyLogStream.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace {

const char* const kRouteTableTextType = "text/plain; charset=utf-8";
const char* const kHttpRouteTableCategory = "ry.core.io.ryhttpserver";

// Plain-text answer made by the table itself. It closes the connection exactly when the request
// did not ask to keep it, so a 404 or 405 does not end a keep-alive session.
RyHttpResponse frameworkAnswer(const RyHttpRequest& request, int status, const char* text)
{
    RyHttpResponse response = makeTextResponse(status, text, kRouteTableTextType);
    response.closeConnection = !request.keepAlive;
    return response;
}

// These tests cover ASCII only and do not depend on the locale, so a byte of a multi-byte UTF-8
// character is neither a digit nor a letter here.
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHex(char c) noexcept { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for an empty text as well, which is why satisfies refuses empty values before it gets here.
template <typename Pred>
bool allOf(std::string_view text, Pred pred)
{
    for (char c : text) {
        if (!pred(c))
            return false;
    }
    return true;
}

// Checks the form of a path piece, not its meaning. Int takes digits only, without sign or range
// limit: "007" passes, "-5" does not, and a long run of digits passes though it may overflow the
// handler's integer type.
bool satisfies(RyHttpParamConstraint constraint, std::string_view value)
{
    if (constraint == RyHttpParamConstraint::None)
        return true;
    if (value.empty())
        return false;
    switch (constraint) {
    case RyHttpParamConstraint::Int:
        return allOf(value, isDigit);
    case RyHttpParamConstraint::Alpha:
        return allOf(value, isAlpha);
    case RyHttpParamConstraint::Alnum:
        return allOf(value, [](char c) { return isAlpha(c) || isDigit(c); });
    case RyHttpParamConstraint::Hex:
        return allOf(value, isHex);
    case RyHttpParamConstraint::Slug:
        return allOf(value, [](char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_'; });
    // 36 characters are 32 hex digits in groups of 8, 4, 4, 4 and 12 plus the four dashes between
    // them, which fall on indexes 8, 13, 18 and 23. Both letter cases pass, and version or variant
    // digits are not looked at.
    case RyHttpParamConstraint::Uuid:
        if (value.size() != 36)
            return false;
        for (std::size_t i = 0; i < 36; ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash ? value[i] != '-' : !isHex(value[i]))
                return false;
        }
        return true;
    default:
        return false;
    }
}

// Splits the text behind the ":" of a parameter piece into name and constraint. False for an empty
// name, a "(" without a closing ")" at the very end, or an unknown constraint word. The name may
// already be filled in when it answers false, so the caller must discard the segment.
bool parseParamSpec(const RyString& spec, RyString& name, RyHttpParamConstraint& constraint)
{
    const std::string& text = spec.toStdString();
    const std::size_t open = text.find('(');
    if (open == std::string::npos) {
        name = spec;
        constraint = RyHttpParamConstraint::None;
        return !name.isEmpty();
    }
    if (text.empty() || text.back() != ')')
        return false;
    name = RyString(text.substr(0, open)).trimmed();
    if (name.isEmpty())
        return false;
    // For "id(int)" the "(" is at 2 and the size is 7, so 7 - 2 - 2 = 3 characters from index 3
    // give "int". Trimming and lower-casing let "id( INT )" mean the same; "id()" gives an empty
    // word, which matches no entry below and is refused.
    std::string kind = RyString(text.substr(open + 1, text.size() - open - 2)).trimmed().toStdString();
    for (char& c : kind)
        c = httpAsciiLower(c);
    static const std::pair<const char*, RyHttpParamConstraint> kinds[] = {
        {"int", RyHttpParamConstraint::Int},   {"alpha", RyHttpParamConstraint::Alpha},
        {"alnum", RyHttpParamConstraint::Alnum}, {"hex", RyHttpParamConstraint::Hex},
        {"slug", RyHttpParamConstraint::Slug}, {"uuid", RyHttpParamConstraint::Uuid},
    };
    for (const auto& [textOf, value] : kinds) {
        if (kind == textOf) {
            constraint = value;
            return true;
        }
    }
    return false;
}

// The pieces of a path between runs of "/", as views into it; the same
// pieces splitRoutePath gives, without copies.
void splitPathViews(std::string_view path, std::vector<std::string_view>& pieces)
{
    pieces.clear();
    std::size_t start = 0;
    // The bound is inclusive so that the last piece is handled like the others: when no "/"
    // follows, end becomes the size and start moves to size + 1, which ends the loop. An empty
    // path makes one pass and yields nothing.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
}

// Serves both the views walk_ cuts and the strings given to matchRouteSegments. On a false answer
// params may hold captures from the pieces that did match, so they count only after true.
template <typename Piece>
bool matchPieces(const std::vector<RyHttpRouteSegment>& routeSegments, const std::vector<Piece>& pathSegments,
                 RyHttpHeaderMap& params)
{
    params.clear();
    for (std::size_t i = 0; i < routeSegments.size(); ++i) {
        const RyHttpRouteSegment& segment = routeSegments[i];
        if (segment.kind == RyHttpRouteSegment::Kind::Wildcard) {
            std::string rest;
            for (std::size_t j = i; j < pathSegments.size(); ++j) {
                if (j > i)
                    rest += '/';
                rest += std::string_view(pathSegments[j]);
            }
            params[segment.name] = RyString(std::move(rest));
            return true;
        }
        if (i >= pathSegments.size())
            return false;
        const std::string_view piece(pathSegments[i]);
        if (segment.kind == RyHttpRouteSegment::Kind::Literal) {
            if (segment.literal.view() != piece)
                return false;
            continue;
        }
        if (!satisfies(segment.constraint, piece))
            return false;
        params[segment.name] = RyString(piece);
    }
    // The loop has only shown that the path is long enough. This refuses a longer one: the pattern
    // "/users" against "/users/7" passes the loop but has 1 segment for 2 pieces.
    return routeSegments.size() == pathSegments.size();
}

// Compares exactly, so both sides must already be upper-cased; insert_ does that for the route and
// walk_ for the request.
bool methodAccepts(const RyString& routeMethod, const RyString& requestMethod)
{
    return routeMethod == "*" || routeMethod == requestMethod ||
           (requestMethod == "HEAD" && routeMethod == "GET");
}

// Keeps the list sorted while it grows. Because of that order an equal entry is met before the
// first greater one, so a duplicate returns before anything is inserted. With GET and POST in the
// list, DELETE goes in front and PUT at the end.
void offerAllowed(std::vector<RyString>& list, const RyString& method)
{
    auto it = list.begin();
    for (; it != list.end(); ++it) {
        if (*it == method)
            return;
        if (method < *it)
            break;
    }
    list.insert(it, method);
}

RyString joinAllowed(const std::vector<RyString>& list)
{
    RyString out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += list[i];
    }
    return out;
}

// A decoded path made safe for a header again: only unreserved characters,
// sub-delimiters, ":", "@" and "/" stay as they are.
RyString encodeLocationPath(const RyString& path)
{
    static const char hex[] = "0123456789ABCDEF";
    static const std::string_view keep = "-._~!$&'()*+,;=:@/";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        // "%", "?" and "#" are not in the kept set, so a decoded "?" in the path becomes "%3F" and
        // cannot start a query in the location.
        if (isAlpha(c) || isDigit(c) || keep.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            // Where char is signed, a byte from 0x80 up would be negative and index outside the
            // digit table; the cast prevents that. Byte 0xC3 gives digits 12 and 3, so "%C3".
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return RyString(std::move(out));
}

void logHandlerException(const RyHttpRequest& request, const RyString& what)
{
    RY_LOG_ERROR(kHttpRouteTableCategory) << "[RyHttpServer] handler exception: " << what.toStdString() << " ("
                               << request.method.toStdString() << " " << request.path.toStdString() << ")";
}

}  // namespace

RyHttpRouteTable::RyHttpRouteTable()
    : notFoundHandler_([](const RyHttpRequest& request) { return frameworkAnswer(request, 404, "Not Found"); })
{
}

// Step by step, " users//:id/ " becomes "users//:id/", "/users//:id/", "/users/:id/" and at last
// "/users/:id".
RyString RyHttpRouteTable::normalizeRoutePattern(const RyString& pattern)
{
    std::string text = pattern.trimmed().toStdString();
    if (text.empty() || text.front() != '/')
        text.insert(text.begin(), '/');
    std::string collapsed;
    collapsed.reserve(text.size());
    for (char c : text) {
        if (c == '/' && !collapsed.empty() && collapsed.back() == '/')
            continue;
        collapsed.push_back(c);
    }
    // The size test keeps the root pattern "/" from being reduced to an empty text.
    if (collapsed.size() >= 2 && collapsed.back() == '/')
        collapsed.pop_back();
    return RyString(std::move(collapsed));
}

std::vector<RyString> RyHttpRouteTable::splitRoutePath(const RyString& path)
{
    std::vector<RyString> pieces;
    const RyString normal = normalizeRoutePath(path);
    const std::string& text = normal.toStdString();
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Adds up the score while it builds the segments: "/users/:id(int)" gives 100 + 50 = 150,
// "/users/:id" gives 130 and "/users/me" gives 200, so the literal route is tried first and the
// plain parameter last. The root pattern has no segments and scores 0.
bool RyHttpRouteTable::compileRoutePattern(const RyString& pattern, std::vector<RyHttpRouteSegment>& segments,
                                           std::int32_t& score)
{
    segments.clear();
    score = 0;
    for (const RyString& piece : splitRoutePath(pattern)) {
        RyHttpRouteSegment segment;
        // Reading the first character needs no length check, since splitRoutePath does not yield
        // empty pieces.
        if (piece[0] == ':') {
            segment.kind = RyHttpRouteSegment::Kind::Parameter;
            if (!parseParamSpec(RyString(piece.view().substr(1)), segment.name, segment.constraint)) {
                // Segments of earlier pieces are thrown away too, so a caller cannot go on with
                // half a pattern.
                segments.clear();
                score = 0;
                return false;
            }
            score += segment.constraint != RyHttpParamConstraint::None ? 50 : 30;
            segments.push_back(std::move(segment));
        } else if (piece[0] == '*') {
            segment.kind = RyHttpRouteSegment::Kind::Wildcard;
            // A bare "*" stores its value under the parameter name "wildcard".
            segment.name = piece.size() > 1 ? RyString(piece.view().substr(1)) : RyString("wildcard");
            score += 1;
            segments.push_back(std::move(segment));
            // Compilation stops here, so pieces written after a wildcard are ignored and neither
            // checked nor scored. matchPieces relies on the wildcard being the last segment.
            return true;
        } else {
            segment.kind = RyHttpRouteSegment::Kind::Literal;
            segment.literal = piece;
            score += 100;
            segments.push_back(std::move(segment));
        }
    }
    return true;
}

bool RyHttpRouteTable::matchRouteSegments(const std::vector<RyHttpRouteSegment>& routeSegments,
                                          const std::vector<RyString>& pathSegments, RyHttpHeaderMap& params)
{
    return matchPieces(routeSegments, pathSegments, params);
}

// The words are those parseParamSpec accepts, so a new constraint has to be added in both places
// and in satisfies, which refuses values of a kind it does not know. The result points to static
// text and needs no freeing.
const char* RyHttpRouteTable::constraintText(RyHttpParamConstraint constraint) noexcept
{
    switch (constraint) {
    case RyHttpParamConstraint::Int: return "int";
    case RyHttpParamConstraint::Alpha: return "alpha";
    case RyHttpParamConstraint::Alnum: return "alnum";
    case RyHttpParamConstraint::Hex: return "hex";
    case RyHttpParamConstraint::Slug: return "slug";
    case RyHttpParamConstraint::Uuid: return "uuid";
    default: return "";
    }
}

void RyHttpRouteTable::addRoute(const RyString& method, const RyString& pattern, RyHttpHandler handler)
{
    addRoute(RyString(), method, pattern, std::move(handler));
}

void RyHttpRouteTable::addRoute(const RyString& name, const RyString& method, const RyString& pattern,
                                RyHttpHandler handler)
{
    // An empty handler is refused before a route exists, so it neither shadows others nor adds a
    // method to "allow".
    if (!handler)
        return;
    auto route = std::make_shared<RyHttpRoute>();
    route->handler = std::move(handler);
    route->method = method;
    route->pattern = pattern;
    route->name = name;
    insert_(std::move(route));
}

void RyHttpRouteTable::addAsyncRoute(const RyString& name, const RyString& method, const RyString& pattern,
                                     RyHttpAsyncHandler handler, bool forceInline)
{
    if (!handler)
        return;
    auto route = std::make_shared<RyHttpRoute>();
    route->asyncHandler = std::move(handler);
    route->forceInline = forceInline;
    route->method = method;
    route->pattern = pattern;
    route->name = name;
    insert_(std::move(route));
}

// Completes the route while it can still be changed; once in the list it is held as const. An
// empty method becomes "*".
void RyHttpRouteTable::insert_(std::shared_ptr<RyHttpRoute> route)
{
    RyString method(toUpperCopy(route->method.trimmed().view()));
    route->method = method.isEmpty() ? RyString("*") : std::move(method);
    route->pattern = normalizeRoutePattern(route->pattern);
    // A pattern that does not compile leaves here, before the name is recorded, so routeNames_
    // does not gain a name for a route that was refused.
    if (!compileRoutePattern(route->pattern, route->segments, route->score))
        return;
    route->name = route->name.trimmed();
    auto at = routes_.begin();
    // Passing over equal scores as well puts the new route behind those registered earlier. With
    // scores 200, 150, 150 and 100 in the list, a new 150 lands between the second 150 and the
    // 100.
    while (at != routes_.end() && (*at)->score >= route->score)
        ++at;
    // The name must be read before the route is moved into the list. A name used twice points to
    // the later pattern, while both routes stay in the list.
    if (!route->name.isEmpty())
        routeNames_[route->name] = route->pattern;
    routes_.insert(at, std::move(route));
}

bool RyHttpRouteTable::redirectTrailingSlash(const RyHttpRequest& request, RyHttpResponse& response) const
{
    if (trailingSlashPolicy_ != RyHttpTrailingSlashPolicy::StripSlash &&
        trailingSlashPolicy_ != RyHttpTrailingSlashPolicy::AppendSlash)
        return false;
    std::string path = normalizeRoutePath(request.path).toStdString();
    // The root consists of its slash alone; stripping it would leave an empty path, so neither
    // policy touches it.
    if (path == "/")
        return false;
    const bool slash = path.back() == '/';
    if (trailingSlashPolicy_ == RyHttpTrailingSlashPolicy::StripSlash) {
        if (!slash)
            return false;
        path.pop_back();
    } else {
        if (slash)
            return false;
        path.push_back('/');
    }
    // The slash is changed on the decoded path before encoding. Under AppendSlash, a normalised
    // path "/a b" with the query "x=1" gives "/a%20b/?x=1".
    RyString location = encodeLocationPath(RyString(std::move(path)));
    if (!request.queryString.isEmpty())
        location += "?" + request.queryString;
    // Starts from a fresh response, so headers or a body the caller's object already held do not
    // leak into the redirect. When the answer is false the object is left untouched.
    response = RyHttpResponse();
    // Unlike 301 and 302, a 308 obliges the client to repeat the request with the same method and
    // body, so a redirected POST stays a POST.
    response.status = 308;
    response.reason = "Permanent Redirect";
    response.headers["location"] = std::move(location);
    response.headers["content-length"] = "0";
    response.closeConnection = !request.keepAlive;
    return true;
}

// Decides the outcome without running a handler. The policy comes before the routes, so a path is
// redirected even when no route would match the new one.
RyHttpRouteMatch RyHttpRouteTable::walk_(const RyHttpRequest& request) const
{
    RyHttpRouteMatch match;
    if (redirectTrailingSlash(request, match.redirect)) {
        match.kind = RyHttpRouteMatch::Kind::Redirect;
        return match;
    }
    // Views into the request's path (runs of "/" never yield empty pieces,
    // so this is the split of the normalised path). The walk runs no program
    // code and never parks, so one buffer per thread serves every walk.
    thread_local std::vector<std::string_view> pieces;
    // The buffer is cleared at the start of each split, and its views are good only while the
    // request's path stays unchanged. They must not be used after this walk.
    splitPathViews(request.path.view(), pieces);
    RyString upper;
    const RyString* method = &request.method;
    // The usual upper-case method is used where it stands; a copy is made only when a lower-case
    // letter is found. That copy lives outside the block because the pointer refers to it until
    // the walk ends.
    if (std::any_of(request.method.begin(), request.method.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        upper = RyString(toUpperCopy(request.method.view()));
        method = &upper;
    }
    bool patternMatched = false;
    RyHttpHeaderMap params;
    // The first route that fits both path and method wins. A better-scored path under another
    // method does not end the search: with GET "/users/me" and POST "/users/:id", a POST to
    // "/users/me" notes GET, goes on and runs the second route with id "me". The noted methods are
    // then cleared.
    for (const auto& route : routes_) {
        if (!matchPieces(route->segments, pieces, params))
            continue;
        if (methodAccepts(route->method, *method)) {
            match.kind = RyHttpRouteMatch::Kind::Route;
            match.route = route;
            match.pathParams = std::move(params);
            match.allowedMethods.clear();
            return match;
        }
        patternMatched = true;
        if (route->method != "*")
            offerAllowed(match.allowedMethods, route->method);
    }
    match.kind = patternMatched ? RyHttpRouteMatch::Kind::MethodNotAllowed : RyHttpRouteMatch::Kind::NotFound;
    return match;
}

RyHttpRouteMatch RyHttpRouteTable::lookup(const RyHttpRequest& request) const
{
    return walk_(request);
}

bool RyHttpRouteTable::matchedRouteForcesInline(const RyHttpRequest& request) const
{
    const RyHttpRouteMatch match = walk_(request);
    // The kind is tested first because route is null for the other outcomes.
    return match.kind == RyHttpRouteMatch::Kind::Route && match.route->forceInline;
}

bool RyHttpRouteTable::dispatch(const RyHttpRequest& request, const RyHttpResponder& responder) const
{
    if (!responder)
        return false;
    // The copy is needed because the match writes its path parameters into the request, which the
    // caller passed as const.
    RyHttpRequest copy(request);
    return dispatchInPlace(copy, responder);
}

bool RyHttpRouteTable::dispatchInPlace(RyHttpRequest& request, const RyHttpResponder& responder) const
{
    if (!responder)
        return false;
    // The walk is finished before a handler runs, so a handler may dispatch again on this thread
    // and reuse the piece buffer without disturbing this match.
    RyHttpRouteMatch match = walk_(request);
    switch (match.kind) {
    case RyHttpRouteMatch::Kind::Redirect:
        responder(match.redirect);
        return true;
    case RyHttpRouteMatch::Kind::Route: {
        // The local reference keeps the route alive while its handler runs.
        const std::shared_ptr<const RyHttpRoute> route = std::move(match.route);
        request.pathParams = std::move(match.pathParams);
        // An asynchronous handler gets the responder itself, so true means that the request was
        // handed over, not that it was answered. A synchronous one has its result passed on before
        // this returns.
        if (route->asyncHandler)
            route->asyncHandler(request, responder);
        else if (route->handler)
            responder(route->handler(request));
        else
            responder(frameworkAnswer(request, 500, "Route callback missing"));
        return true;
    }
    case RyHttpRouteMatch::Kind::MethodNotAllowed:
    case RyHttpRouteMatch::Kind::NotFound:
        break;
    }
    RyHttpResponse response;
    if (!answerWithoutRoute_(match, request, response))
        return false;
    responder(std::move(response));
    return true;
}

// Expects a match that is neither a redirect nor a route; anything but MethodNotAllowed is treated
// as not found.
bool RyHttpRouteTable::answerWithoutRoute_(const RyHttpRouteMatch& match, RyHttpRequest& request,
                                           RyHttpResponse& response) const
{
    if (match.kind == RyHttpRouteMatch::Kind::MethodNotAllowed) {
        response = frameworkAnswer(request, 405, "Method Not Allowed");
        if (!match.allowedMethods.empty())
            response.headers["allow"] = joinAllowed(match.allowedMethods);
        return true;
    }
    if (!notFoundHandler_)
        return false;
    // The not-found handler sees the request without path parameters.
    request.pathParams.clear();
    // Running a copy keeps the callable alive even if the handler replaces the table's not-found
    // handler through setNotFoundHandler while it runs.
    const RyHttpHandler notFound = notFoundHandler_;
    response = notFound(request);
    return true;
}

bool RyHttpRouteTable::dispatchSync(const RyHttpRequest& request, RyHttpResponse& response) const
{
    RyHttpRequest copy(request);
    return dispatchSyncInPlace(copy, response);
}

bool RyHttpRouteTable::dispatchSyncInPlace(RyHttpRequest& request, RyHttpResponse& response) const
{
    RyHttpRouteMatch match = walk_(request);
    // The walk stands outside the try block, so only what happens while answering, handlers and
    // the not-found handler included, is turned into a 500.
    try {
        switch (match.kind) {
        case RyHttpRouteMatch::Kind::Redirect:
            response = std::move(match.redirect);
            return true;
        case RyHttpRouteMatch::Kind::Route: {
            const std::shared_ptr<const RyHttpRoute> route = std::move(match.route);
            request.pathParams = std::move(match.pathParams);
            // Only the synchronous handler counts here. An asynchronous one could answer after
            // this call has returned, when there is no longer a response to fill.
            if (route->handler)
                response = route->handler(request);
            else
                response = frameworkAnswer(request, 500, "Async route requires async dispatch");
            return true;
        }
        case RyHttpRouteMatch::Kind::MethodNotAllowed:
        case RyHttpRouteMatch::Kind::NotFound:
            break;
        }
        return answerWithoutRoute_(match, request, response);
    } catch (const std::exception& error) {
        logHandlerException(request, RyString(error.what()));
    } catch (...) {
        logHandlerException(request, RyString("non-standard exception"));
    }
    // Reached only after an exception. The whole response is replaced, and the connection closes
    // even if the request asked to keep it, unlike the other answers made here, which follow
    // keepAlive.
    response = makeTextResponse(500, "Internal Server Error", kRouteTableTextType);
    response.closeConnection = true;
    return true;
}
