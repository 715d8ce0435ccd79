// RyHttpRouteTable: the routes of an HTTP server, kept in order of
// specificity, with the not-found handler, the route names and the
// trailing-slash redirect policy.
//
// Patterns are compiled once, when a route is added: "/" separated pieces,
// each a literal, a ":name" or ":name(constraint)" parameter (constraints
// int, alpha, alnum, hex, slug, uuid) or a "*name" wildcard that takes the
// rest of the path and ends the pattern. Literals score 100, constrained
// parameters 50, plain ones 30, a wildcard 1; higher scores are tried first,
// equal scores in registration order, so an earlier duplicate shadows a later
// one. Registration errors are silent: the route is simply not added.
//
// Matching compares segment by segment, case-sensitively, against the
// request's decoded path. A route accepts a request when its method is "*",
// equals the request's upper-cased method, or is "GET" for a "HEAD" request.
// A path whose patterns match only under other methods answers 405 with
// "allow" listing them sorted; no match answers through the not-found handler
// (404 "Not Found" by default). Note: ".." segments reach parameters as they
// are; a route that maps parameters to files must refuse them itself.
//
// dispatch, dispatchSync, matchedRouteForcesInline and lookup share one walk
// of the routes and never disagree. Routes are held by shared pointer and a
// running dispatch keeps its route alive, so a handler that waits in a nested
// loop survives the table.
//
// Threads: built on the server's thread before listening; afterwards any
// number of threads may read it at once (no locking; do not add routes while
// pool workers dispatch).
#pragma once

#include "core/io/http/RyHttpRecords.h"

#include <cstdint>
#include <memory>
#include <vector>

enum class RyHttpParamConstraint : std::int32_t { None = 0, Int = 1, Alpha = 2, Alnum = 3, Hex = 4, Slug = 5, Uuid = 6 };

enum class RyHttpTrailingSlashPolicy : std::int32_t { Ignore = 0, StripSlash = 1, AppendSlash = 2 };

struct RyHttpRouteSegment {
    enum class Kind : std::int32_t { Literal = 0, Parameter = 1, Wildcard = 2 };
    Kind kind = Kind::Literal;
    RyString literal;
    RyString name;
    RyHttpParamConstraint constraint = RyHttpParamConstraint::None;
};

struct RyHttpRoute {
    RyString method;   // upper-cased, "*" for any method
    RyString pattern;  // normalised pattern text
    RyString name;     // trimmed, may be empty
    std::vector<RyHttpRouteSegment> segments;
    std::int32_t score = 0;
    bool forceInline = false;  // stays on the server's thread in ThreadPool mode
    RyHttpHandler handler;
    RyHttpAsyncHandler asyncHandler;
};

// What a dispatch would do with a request, without doing it.
struct RyHttpRouteMatch {
    enum class Kind { Redirect, Route, MethodNotAllowed, NotFound };
    Kind kind = Kind::NotFound;
    RyHttpResponse redirect;                   // Redirect: the 308 answer
    std::shared_ptr<const RyHttpRoute> route;  // Route: the route that runs
    RyHttpHeaderMap pathParams;                // Route: its parameters
    std::vector<RyString> allowedMethods;      // MethodNotAllowed: sorted, no duplicates
};

class RyHttpRouteTable {
public:
    // No routes; the not-found handler answers 404 "Not Found"; policy Ignore.
    RyHttpRouteTable();

    void addRoute(const RyString& method, const RyString& pattern, RyHttpHandler handler);
    void addRoute(const RyString& name, const RyString& method, const RyString& pattern, RyHttpHandler handler);
    // An asynchronous route; with forceInline its requests stay on the
    // server's thread in ThreadPool mode.
    void addAsyncRoute(const RyString& name, const RyString& method, const RyString& pattern,
                       RyHttpAsyncHandler handler, bool forceInline = false);

    const std::vector<std::shared_ptr<const RyHttpRoute>>& routes() const noexcept { return routes_; }
    const std::map<RyString, RyString>& routeNames() const noexcept { return routeNames_; }

    // An empty handler makes dispatch and dispatchSync answer false when no
    // pattern matches.
    void setNotFoundHandler(RyHttpHandler handler) { notFoundHandler_ = std::move(handler); }
    const RyHttpHandler& notFoundHandler() const noexcept { return notFoundHandler_; }
    void setTrailingSlashPolicy(RyHttpTrailingSlashPolicy policy) noexcept { trailingSlashPolicy_ = policy; }
    RyHttpTrailingSlashPolicy trailingSlashPolicy() const noexcept { return trailingSlashPolicy_; }

    // Answers the request through the responder (now or, for an asynchronous
    // handler, later): the redirect, the matching route's handler (its copy
    // of the request carries the path parameters), 500 "Route callback
    // missing" for a route without handlers, 405 or the not-found handler.
    // False for an empty responder or when nothing matched and no not-found
    // handler is set. Exceptions of handlers reach the caller.
    bool dispatch(const RyHttpRequest& request, const RyHttpResponder& responder) const;
    // dispatch on the caller's own request, whose pathParams the matching
    // route replaces in place (no copy).
    bool dispatchInPlace(RyHttpRequest& request, const RyHttpResponder& responder) const;
    // The same into a response; a route with only an asynchronous handler
    // gives 500 "Async route requires async dispatch". An exception of a
    // handler is caught and logged (category "ry.core.io.ryhttpserver") and
    // gives 500 "Internal Server Error" with closeConnection; true then.
    bool dispatchSync(const RyHttpRequest& request, RyHttpResponse& response) const;
    bool dispatchSyncInPlace(RyHttpRequest& request, RyHttpResponse& response) const;

    // What dispatch would do.
    RyHttpRouteMatch lookup(const RyHttpRequest& request) const;
    // False under a redirect; else the forceInline flag of the route that
    // would run, false when none would.
    bool matchedRouteForcesInline(const RyHttpRequest& request) const;

    // Fills the 308 answer when the policy redirects this request's path.
    // The location is the new path percent-encoded again (every byte other
    // than letters, digits, "-._~!$&'()*+,;=:@/" as "%XX"), then "?" and the
    // query as received.
    bool redirectTrailingSlash(const RyHttpRequest& request, RyHttpResponse& response) const;

    // Pattern helpers. normalizeRoutePattern trims, makes "" "/", adds the
    // leading "/", collapses runs of "/" and drops one trailing "/".
    static RyString normalizeRoutePattern(const RyString& pattern);
    // The non-empty pieces of the normalised path.
    static std::vector<RyString> splitRoutePath(const RyString& path);
    // False (segments empty, score 0) when a piece does not parse.
    static bool compileRoutePattern(const RyString& pattern, std::vector<RyHttpRouteSegment>& segments,
                                    std::int32_t& score);
    // Clears `params` first; values are stored as they appear in the path.
    static bool matchRouteSegments(const std::vector<RyHttpRouteSegment>& routeSegments,
                                   const std::vector<RyString>& pathSegments, RyHttpHeaderMap& params);
    // "int" .. "uuid" for the constraints, "" for None.
    static const char* constraintText(RyHttpParamConstraint constraint) noexcept;

private:
    void insert_(std::shared_ptr<RyHttpRoute> route);
    RyHttpRouteMatch walk_(const RyHttpRequest& request) const;
    // A method-not-allowed or not-found match: 405 with "allow", or the
    // not-found handler's answer (path parameters cleared); false when
    // there is no not-found handler.
    bool answerWithoutRoute_(const RyHttpRouteMatch& match, RyHttpRequest& request, RyHttpResponse& response) const;

    std::vector<std::shared_ptr<const RyHttpRoute>> routes_;
    RyHttpHandler notFoundHandler_;
    std::map<RyString, RyString> routeNames_;
    RyHttpTrailingSlashPolicy trailingSlashPolicy_ = RyHttpTrailingSlashPolicy::Ignore;
};
