/*
 * Checks how the HTTP route table registers, matches and dispatches routes. One list of cases,
 * each with its own routes, request and expected answer, runs through two tests: one dispatches
 * with a callback and records the path parameters, the other holds dispatchSync() against
 * lookup(). Both pass the response to expectCase(), which picks its checks by status. The
 * remaining tests build small tables by hand for scores, refused patterns, redirects, locale,
 * absent handlers, exceptions and a table destroyed while its handler runs.
 */
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpRouteTable.h"

#include "support/http/HttpTestRequests.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

namespace {

using ry::test::makeRequest;

// Each route answers its own label in the body, so a case names the route
// that ran.
RyHttpHandler labelled(const char* label)
{
    // The closure keeps the bare pointer, not a copy of the text, so a label must outlive the
    // table. The string literals used here do.
    return [label](const RyHttpRequest&) {
        RyHttpResponse response;
        response.body = RyByteArray(RyString(label));
        return response;
    };
}

struct RouteSpec {
    const char* method;
    const char* pattern;
};

// One request against one set of routes. The meaning of `header` follows the status: the allow
// value for 405, the location value for 308, and unused for the others. `params` matters only
// where a route runs.
struct DispatchCase {
    const char* name;
    std::vector<RouteSpec> routes;
    RyHttpTrailingSlashPolicy policy;
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* routeLabel;  // pattern of the route that runs, or ""
    RyHttpHeaderMap params;
    const char* header;  // "allow" or "location" value, or nullptr
};

std::vector<DispatchCase> dispatchCases()
{
    using P = RyHttpTrailingSlashPolicy;
    // The parameter route is registered before the literal one, so /users/me reaches the literal
    // only if rank decides and not registration order. /users/42/posts has one piece too many for
    // the first two patterns and falls to the wildcard, which takes "42/posts".
    const std::vector<RouteSpec> users = {{"GET", "/users/:id"}, {"GET", "/users/me"}, {"GET", "/users/*rest"}};
    const char* uuid = "0123abcd-4567-89ef-ABCD-0123456789ab";
    // Patterns are written as a caller would register them, and the label repeats that text
    // exactly, blanks and double slashes included, because the handler answers with it. In the 405
    // case GET is registered twice but must be listed once, and the methods come out sorted
    // although PUT was added before POST.
    return {
        {"LiteralBeatsParameter", users, P::Ignore, "GET", "/users/me", "", 200, "/users/me", {}, nullptr},
        {"ParameterRoute", users, P::Ignore, "GET", "/users/42", "", 200, "/users/:id", {{"id", "42"}}, nullptr},
        {"WildcardRest", users, P::Ignore, "GET", "/users/42/posts", "", 200, "/users/*rest", {{"rest", "42/posts"}},
         nullptr},
        {"WildcardEmpty", {{"GET", "/files/*path"}}, P::Ignore, "GET", "/files", "", 200, "/files/*path",
         {{"path", ""}}, nullptr},
        {"WildcardTwoPieces", {{"GET", "/files/*path"}}, P::Ignore, "GET", "/files/a/b", "", 200, "/files/*path",
         {{"path", "a/b"}}, nullptr},
        {"PiecesAfterWildcardIgnored", {{"GET", "/x/*rest/y"}}, P::Ignore, "GET", "/x/a/b", "", 200, "/x/*rest/y",
         {{"rest", "a/b"}}, nullptr},
        {"IntRejectsLetter", {{"GET", "/items/:id(int)"}}, P::Ignore, "GET", "/items/4a", "", 404, "", {}, nullptr},
        {"IntRejectsSign", {{"GET", "/items/:id(int)"}}, P::Ignore, "GET", "/items/-1", "", 404, "", {}, nullptr},
        {"IntKeepsZeros", {{"GET", "/items/:id(int)"}}, P::Ignore, "GET", "/items/007", "", 200, "/items/:id(int)",
         {{"id", "007"}}, nullptr},
        {"SlugAccepts", {{"GET", "/t/:k(slug)"}}, P::Ignore, "GET", "/t/a-b.c_d", "", 200, "/t/:k(slug)",
         {{"k", "a-b.c_d"}}, nullptr},
        {"SlugRejectsSpace", {{"GET", "/t/:k(slug)"}}, P::Ignore, "GET", "/t/a b", "", 404, "", {}, nullptr},
        {"UuidAccepts", {{"GET", "/u/:id(uuid)"}}, P::Ignore, "GET", "/u/0123abcd-4567-89ef-ABCD-0123456789ab", "",
         200, "/u/:id(uuid)", {{"id", uuid}}, nullptr},
        {"UuidRejectsNoDashes", {{"GET", "/u/:id(uuid)"}}, P::Ignore, "GET", "/u/0123abcd456789efABCD0123456789ab",
         "", 404, "", {}, nullptr},
        {"UuidRejects37Bytes", {{"GET", "/u/:id(uuid)"}}, P::Ignore, "GET",
         "/u/0123abcd-4567-89ef-ABCD-0123456789abc", "", 404, "", {}, nullptr},
        {"HexAndAlpha", {{"GET", "/h/:a(hex)/:b(alpha)"}}, P::Ignore, "GET", "/h/09aF/xY", "", 200,
         "/h/:a(hex)/:b(alpha)", {{"a", "09aF"}, {"b", "xY"}}, nullptr},
        {"AlnumRejectsDash", {{"GET", "/n/:a(alnum)"}}, P::Ignore, "GET", "/n/a-1", "", 404, "", {}, nullptr},
        {"FirstDuplicateWins", {{"GET", "/d"}, {"GET", "/d"}}, P::Ignore, "GET", "/d", "", 200, "/d", {}, nullptr},
        {"LowerCaseMethodServesHead", {{"get", "/g"}}, P::Ignore, "HEAD", "/g", "", 200, "/g", {}, nullptr},
        {"EmptyMethodServesAny", {{"", "/any"}}, P::Ignore, "DELETE", "/any", "", 200, "/any", {}, nullptr},
        {"LiteralIsCaseSensitive", {{"GET", "/Users"}}, P::Ignore, "GET", "/users", "", 404, "", {}, nullptr},
        {"TrailingSlashIgnored", {{"GET", "/users"}}, P::Ignore, "GET", "/users/", "", 200, "/users", {}, nullptr},
        {"StripSlashRedirects", {{"GET", "/users"}}, P::StripSlash, "GET", "/users/", "a=1", 308, "", {},
         "/users?a=1"},
        {"AppendSlashRedirects", {{"GET", "/users"}}, P::AppendSlash, "GET", "/users", "", 308, "", {}, "/users/"},
        {"RootNeverRedirects", {{"GET", "/"}}, P::StripSlash, "GET", "/", "", 200, "/", {}, nullptr},
        {"PatternNormalised", {{"GET", "  /a//b/  "}}, P::Ignore, "GET", "/a/b", "", 200, "  /a//b/  ", {},
         nullptr},
        {"MethodNotAllowedSorted", {{"GET", "/a"}, {"PUT", "/a"}, {"POST", "/a"}, {"GET", "/a"}}, P::Ignore,
         "DELETE", "/a", "", 405, "", {}, "GET, POST, PUT"},
        {"StarNeverGives405", {{"GET", "/s"}, {"*", "/s"}}, P::Ignore, "DELETE", "/s", "", 200, "/s", {}, nullptr},
        {"UnknownPath", {{"GET", "/a"}}, P::Ignore, "GET", "/nowhere", "", 404, "", {}, nullptr},
    };
}

void fill(RyHttpRouteTable& table, const DispatchCase& c)
{
    for (const RouteSpec& route : c.routes)
        table.addRoute(route.method, route.pattern, labelled(route.pattern));
    table.setTrailingSlashPolicy(c.policy);
}

// Pass null for `params` when the handler did not record them; the comparison is then left out.
void expectCase(const DispatchCase& c, const RyHttpResponse& response, const RyHttpHeaderMap* params)
{
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, RyString(reasonPhrase(c.status)));
    // An empty label means that no route should run, and the body is then checked by status
    // further down.
    if (*c.routeLabel != '\0') {
        EXPECT_EQ(RyString(response.body), RyString(c.routeLabel));
    }
    if (params != nullptr) {
        EXPECT_EQ(*params, c.params);
    }
    if (c.status == 405) {
        EXPECT_EQ(response.headers.count("allow"), c.header ? 1u : 0u);
        if (c.header) {
            EXPECT_EQ(response.headers.at("allow"), RyString(c.header));
        }
        EXPECT_EQ(RyString(response.body), RyString("Method Not Allowed"));
    }
    if (c.status == 308) {
        EXPECT_EQ(response.headers.at("location"), RyString(c.header));
        // A redirect must state its empty body with a length of 0, so a client on a kept
        // connection knows where the answer ends.
        EXPECT_EQ(response.headers.at("content-length"), RyString("0"));
        EXPECT_TRUE(response.body.isEmpty());
    }
    if (c.status == 404) {
        EXPECT_EQ(RyString(response.body), RyString("Not Found"));
        EXPECT_EQ(response.headers.at("content-type"), RyString("text/plain; charset=utf-8"));
    }
}

RyHttpRequest caseRequest(const DispatchCase& c)
{
    RyHttpRequest request = makeRequest(c.method, c.path);
    request.queryString = c.query;
    return request;
}

}  // namespace

TEST(RyHttpRouteTableTest, EdgeCaseTableThroughDispatch)
{
    for (const DispatchCase& c : dispatchCases()) {
        // Being optional, it tells a handler that never ran from one that ran with no parameters.
        // It is declared before the table, so the handlers' reference to it stays valid for as
        // long as they exist.
        SCOPED_TRACE(c.name);
        // Each handler records the parameters its copy of the request carries.
        std::optional<RyHttpHeaderMap> seen;
        RyHttpRouteTable observed;
        for (const RouteSpec& route : c.routes) {
            observed.addRoute(route.method, route.pattern, [&seen, label = route.pattern](const RyHttpRequest& r) {
                seen = r.pathParams;
                RyHttpResponse response;
                response.body = RyByteArray(RyString(label));
                return response;
            });
        }
        observed.setTrailingSlashPolicy(c.policy);
        int calls = 0;
        RyHttpResponse response;
        // The handlers answer at once, so the callback has run by the time dispatch() returns and
        // the count can be checked without waiting. Exactly one call is expected for errors and
        // redirects too.
        const bool answered = observed.dispatch(caseRequest(c), [&](const RyHttpResponse& r) {
            ++calls;
            response = r;
        });
        EXPECT_TRUE(answered);
        EXPECT_EQ(calls, 1);
        if (c.status == 200) {
            ASSERT_TRUE(seen.has_value());
        }
        // Dereferencing is allowed only for 200, where the assertion above has made sure a value
        // is there.
        expectCase(c, response, c.status == 200 ? &*seen : nullptr);
    }
}

TEST(RyHttpRouteTableTest, LookupAndDispatchSyncAgree)
{
    for (const DispatchCase& c : dispatchCases()) {
        SCOPED_TRACE(c.name);
        RyHttpRouteTable table;
        fill(table, c);
        const RyHttpRequest request = caseRequest(c);
        RyHttpResponse response;
        // True means that an answer was written, not that a route matched: the 404, 405 and 308
        // cases return true as well.
        ASSERT_TRUE(table.dispatchSync(request, response));
        // The labelled handlers do not keep the parameters, so they are compared through the match
        // below instead.
        expectCase(c, response, nullptr);

        const RyHttpRouteMatch match = table.lookup(request);
        switch (c.status) {
        case 200:
            ASSERT_EQ(match.kind, RyHttpRouteMatch::Kind::Route);
            // The table stores the pattern in its normal form, so the label, which is the text as
            // registered, has to be normalised before the two can be equal.
            EXPECT_EQ(match.route->pattern, RyHttpRouteTable::normalizeRoutePattern(c.routeLabel));
            EXPECT_EQ(match.pathParams, c.params);
            break;
        case 308:
            ASSERT_EQ(match.kind, RyHttpRouteMatch::Kind::Redirect);
            EXPECT_EQ(match.redirect.headers.at("location"), response.headers.at("location"));
            break;
        case 405: {
            ASSERT_EQ(match.kind, RyHttpRouteMatch::Kind::MethodNotAllowed);
            // lookup() gives the allowed methods as a list while the response carries one string.
            // Joining with ", " in list order must give the same text, for example "GET, POST,
            // PUT", which also proves that both use the same order.
            RyString joined;
            for (const RyString& m : match.allowedMethods)
                joined += (joined.isEmpty() ? "" : ", ") + m;
            EXPECT_EQ(joined, response.headers.at("allow"));
            break;
        }
        default:
            EXPECT_EQ(match.kind, RyHttpRouteMatch::Kind::NotFound);
        }
        // None of these routes asks to run inline, and a request that matches no route must give
        // false too.
        EXPECT_EQ(table.matchedRouteForcesInline(request), false);
    }
}

TEST(RyHttpRouteTableTest, ScoresOrderRoutes)
{
    RyHttpRouteTable table;
    // Registered out of rank on purpose. The expected scores add up per piece: 100 for the literal
    // "users", then 100 for "me", 50 for the int parameter, 30 for the plain one and 1 for the
    // wildcard, giving 200, 150, 130 and 101. The root pattern has no pieces and scores 0, so it
    // comes last.
    table.addRoute("GET", "/users/:id", labelled("a"));
    table.addRoute("GET", "/users/me", labelled("b"));
    table.addRoute("GET", "/users/*rest", labelled("c"));
    table.addRoute("GET", "/users/:id(int)", labelled("d"));
    table.addRoute("named", "GET", "/", labelled("e"));
    std::vector<std::pair<std::string, int>> order;
    for (const auto& route : table.routes())
        order.emplace_back(route->pattern.toStdString(), route->score);
    const std::vector<std::pair<std::string, int>> expected = {
        {"/users/me", 200}, {"/users/:id(int)", 150}, {"/users/:id", 130}, {"/users/*rest", 101}, {"/", 0}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(table.routeNames().at("named"), RyString("/"));
}

TEST(RyHttpRouteTableTest, RegistrationRefusalsLeaveTableUnchanged)
{
    // Each bad registration is tried with both the plain and the async call, under the names "n"
    // and "m". A refusal must leave neither a route nor a name behind, and must not disturb the
    // route that was there before.
    const struct {
        const char* name;
        const char* pattern;
        bool emptyHandler;
    } cases[] = {
        {"BareColon", "/:", false},        {"ConstraintWithoutName", "/:(int)", false},
        {"UnknownConstraint", "/:id(number)", false}, {"EmptyConstraint", "/:id()", false},
        {"UnclosedParenthesis", "/:id(int", false},   {"EmptyHandler", "/fine", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RyHttpRouteTable table;
        table.addRoute("GET", "/keep", labelled("keep"));
        if (c.emptyHandler)
            table.addRoute("n", "GET", c.pattern, RyHttpHandler());
        else
            table.addRoute("n", "GET", c.pattern, labelled("x"));
        // With an empty handler the pattern is a valid one, so only the handler can be the reason
        // for the refusal.
        table.addAsyncRoute("m", "GET", c.emptyHandler ? "/fine2" : c.pattern,
                            c.emptyHandler ? RyHttpAsyncHandler() : [](const RyHttpRequest&, RyHttpResponder) {});
        ASSERT_EQ(table.routes().size(), 1u);
        EXPECT_EQ(table.routes()[0]->pattern, RyString("/keep"));
        EXPECT_TRUE(table.routeNames().empty());
    }
    RyHttpRouteTable table;
    // A closing parenthesis with no opening one does not start a constraint and is kept as part of
    // the parameter name. Segment 0 is the literal "p", so the parameter is segment 1.
    table.addRoute("GET", "/p/:id)", labelled("x"));
    ASSERT_EQ(table.routes().size(), 1u);
    EXPECT_EQ(table.routes()[0]->segments[1].name, RyString("id)"));
    const RyHttpRouteMatch match = table.lookup(makeRequest("GET", "/p/7"));
    EXPECT_EQ(match.pathParams.at("id)"), RyString("7"));
}

TEST(RyHttpRouteTableTest, ConstraintTextsIgnoreCaseAndBlanks)
{
    RyHttpRouteTable table;
    // Blanks around the name and inside the parentheses are dropped and INT is read like int.
    // constraintText() gives the lower-case spelling whatever the pattern used.
    table.addRoute("GET", "/q/: id ( INT ) ", labelled("x"));
    ASSERT_EQ(table.routes().size(), 1u);
    const RyHttpRouteSegment& segment = table.routes()[0]->segments[1];
    EXPECT_EQ(segment.name, RyString("id"));
    EXPECT_EQ(segment.constraint, RyHttpParamConstraint::Int);
    EXPECT_STREQ(RyHttpRouteTable::constraintText(segment.constraint), "int");
}

// A decoded path with CR LF and "%" must not reach a header as raw bytes.
TEST(RyHttpRouteTableTest, RedirectLocationIsEncodedAgain)
{
    RyHttpRouteTable table;
    table.setTrailingSlashPolicy(RyHttpTrailingSlashPolicy::StripSlash);
    RyHttpRequest request = makeRequest("GET", "/a\r\nb%/");
    RyHttpResponse response;
    ASSERT_TRUE(table.redirectTrailingSlash(request, response));
    EXPECT_EQ(response.headers.at("location"), RyString("/a%0D%0Ab%25"));
    // Goes over all headers, not just location. The cast matters where char is signed: a byte of
    // 0x80 or more would be negative and would wrongly count as below 0x20.
    for (const auto& [name, value] : response.headers) {
        for (char c : name.toStdString() + value.toStdString())
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << name.toStdString();
    }
    // The path is the six bytes "/", 0x80, space, "~", "x", "/". The last slash is stripped, 0x80
    // and the space are percent-encoded, and "~" stays. The query is appended as it came: "q=%20"
    // must not turn into "q=%2520".
    request.path = RyString(std::string("/\x80 ~x/", 6));
    request.queryString = "q=%20";
    ASSERT_TRUE(table.redirectTrailingSlash(request, response));
    EXPECT_EQ(response.headers.at("location"), RyString("/%80%20~x?q=%20"));
    EXPECT_FALSE(response.closeConnection);
    // A client that will not keep the connection must have the redirect close it as well.
    request.keepAlive = false;
    ASSERT_TRUE(table.redirectTrailingSlash(request, response));
    EXPECT_TRUE(response.closeConnection);
}

TEST(RyHttpRouteTableTest, MethodCaseIgnoresLocale)
{
    // A Turkish locale turns "i" into a dotted capital through toupper; the
    // table's upper-casing must not.
    const char* previous = std::setlocale(LC_CTYPE, nullptr);
    // Copied because a later setlocale() call may overwrite the string it returned.
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_CTYPE, "tr_TR.ISO-8859-9");
    RyHttpRouteTable table;
    table.addRoute("link", "/l", labelled("x"));
    EXPECT_EQ(table.routes()[0]->method, RyString("LINK"));
    const RyHttpRouteMatch match = table.lookup(makeRequest("link", "/l"));
    EXPECT_EQ(match.kind, RyHttpRouteMatch::Kind::Route);
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(RyHttpRouteTableTest, NotFoundHandlerAndMissingCallbacks)
{
    RyHttpRouteTable table;
    // An empty handler takes away the built-in 404. With no route and no fallback, both dispatch
    // calls return false and leave the answer to their caller.
    table.setNotFoundHandler(RyHttpHandler());
    RyHttpResponse response;
    EXPECT_FALSE(table.dispatchSync(makeRequest("GET", "/x"), response));
    EXPECT_FALSE(table.dispatch(makeRequest("GET", "/x"), [](const RyHttpResponse&) {}));
    EXPECT_FALSE(table.dispatch(makeRequest("GET", "/x"), RyHttpResponder()));

    table.setNotFoundHandler([](const RyHttpRequest& r) {
        RyHttpResponse own;
        own.status = 410;
        own.body = RyByteArray(RyString(std::to_string(r.pathParams.size())));
        return own;
    });
    ASSERT_TRUE(table.dispatchSync(makeRequest("GET", "/x"), response));
    EXPECT_EQ(response.status, 410);

    table.addAsyncRoute("", "GET", "/async", [](const RyHttpRequest&, RyHttpResponder respond) {
        RyHttpResponse r;
        r.status = 202;
        respond(r);
    });
    // dispatchSync() needs the response before it returns, which an async handler cannot promise.
    // The route is therefore answered with 500 and a closing connection, not with the handler's
    // own 202.
    ASSERT_TRUE(table.dispatchSync(makeRequest("GET", "/async", false), response));
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(RyString(response.body), RyString("Async route requires async dispatch"));
    EXPECT_TRUE(response.closeConnection);
    int status = 0;
    // The same route works through dispatch(). This handler calls its responder before returning,
    // so the status can be read straight away.
    EXPECT_TRUE(table.dispatch(makeRequest("GET", "/async"), [&](const RyHttpResponse& r) { status = r.status; }));
    EXPECT_EQ(status, 202);
}

TEST(RyHttpRouteTableTest, DispatchSyncCatchesHandlerExceptions)
{
    RyHttpRouteTable table;
    // One handler throws a std::exception and the other a plain int, so catching std::exception
    // alone would not be enough. The body is the fixed text in both cases, and the message "bad"
    // does not reach the client.
    table.addRoute("GET", "/boom", [](const RyHttpRequest&) -> RyHttpResponse { throw std::runtime_error("bad"); });
    table.addRoute("GET", "/odd", [](const RyHttpRequest&) -> RyHttpResponse { throw 7; });
    for (const char* path : {"/boom", "/odd"}) {
        SCOPED_TRACE(path);
        RyHttpResponse response;
        ASSERT_TRUE(table.dispatchSync(makeRequest("GET", path), response));
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(RyString(response.body), RyString("Internal Server Error"));
        EXPECT_TRUE(response.closeConnection);
    }
}

TEST(RyHttpRouteTableTest, RouteOutlivesTableWhileHandlerRuns)
{
    auto table = std::make_unique<RyHttpRouteTable>();
    // The handler empties the unique_ptr, so the call goes through a plain pointer. It dangles
    // once dispatch() is back and must not be used after that.
    RyHttpRouteTable* raw = table.get();
    bool after = false;
    // The captured shared_ptr lives inside the closure. Reading it after the reset works only if
    // the running route is kept alive independently of the table, and the responder must also
    // still deliver its one answer.
    table->addAsyncRoute("", "GET", "/x", [&table, &after, keep = std::make_shared<int>(5)](
                                                const RyHttpRequest&, RyHttpResponder respond) {
        table.reset();  // the table goes away while its handler runs
        after = *keep == 5;
        respond(RyHttpResponse());
    });
    int calls = 0;
    EXPECT_TRUE(raw->dispatch(makeRequest("GET", "/x"), [&](const RyHttpResponse&) { ++calls; }));
    EXPECT_TRUE(after);
    EXPECT_EQ(calls, 1);
}
