/*
 * Drives an HTTP server's request path directly: a built request goes into the server's entry, and
 * a recording responder catches what comes back. Each test body runs inside an event loop, because
 * answers made on pool threads reach the responder only when the loop of the server's thread runs.
 * Inline answers can be checked as soon as the entry returns, while pool answers need a bounded
 * wait that keeps running the loop. Gates hold handlers in place so counters can be read at a
 * known moment. Objects that handlers or responders capture by reference must outlive the work
 * that uses them, which is why pools and gates sit outside the server's block.
 */
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpServer.h"
#include "core/base/AtomicThread.h"
#include "core/runtime/RyEventLoop.h"
#include "core/base/RyLogger.h"
#include "core/runtime/RyThreadPool.h"
#include "support/loop/FullPool.h"

#include "support/http/HttpTestRequests.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Reaches the server's private entry the sessions use.
class RyHttpServerTestAccess {
public:
    // The returned exchange is the handle a session keeps for one request. Tests use it to release
    // the request early or to look at the stored copy of it.
    static std::shared_ptr<RyHttpExchange> handle(RyHttpServer& server, const RyHttpRequest& request,
                                                  RyHttpResponder responder)
    {
        return server.handleRequest_(request, std::move(responder));
    }
};

namespace {

using namespace std::chrono_literals;

using ry::test::makeRequest;

// The body length matters to the tests that add up response bytes, so changing an answer's text
// can change an expected total.
RyHttpResponse textAnswer(int status, const char* text)
{
    return makeTextResponse(status, text, "text/plain");
}

// Records each response it gets, how often and on which thread.
class FakeResponder {
public:
    // The responder captures this object by pointer, so the FakeResponder must outlive every copy
    // that may still be called. Both vectors grow under one lock, which keeps entry i of each
    // belonging to the same answer.
    RyHttpResponder make()
    {
        return [this](const RyHttpResponse& response) {
            std::lock_guard<std::mutex> hold(mutex_);
            responses_.push_back(response);
            // This is the thread that delivers the answer, which in pool mode differs from the one
            // that ran the handler.
            threads_.push_back(ry::atomic::Thread::currentThread());
        };
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return responses_.size();
    }
    // Returns a copy, so the caller can read it without the lock. An index that has no answer yet
    // throws std::out_of_range, so check count() first.
    RyHttpResponse at(std::size_t i)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return responses_.at(i);
    }
    std::vector<ry::atomic::Thread*> threads()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<RyHttpResponse> responses_;
    std::vector<ry::atomic::Thread*> threads_;
};

// Error lines of the server's category while alive.
class ErrorLines {
public:
    // Members are initialised before this body runs, so the callback may fire as soon as it is
    // registered.
    ErrorLines()
    {
        id_ = RyLogger::instance().addCallback([this](const std::string& line) {
            // The logger passes on lines from other code too. Keeping only those with this marker
            // lets a test demand an exact number of lines.
            if (line.find("[RyHttpServer] handler exception: ") == std::string::npos)
                return;
            std::lock_guard<std::mutex> hold(mutex_);
            lines_.push_back(line);
        });
    }
    // A destructor's body runs before the members are destroyed, so the callback is removed while
    // the mutex and the vector it uses still exist.
    ~ErrorLines() { RyLogger::instance().removeCallback(id_); }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return lines_;
    }

private:
    std::int64_t id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Lets the loop run (posted completions included) until `done` holds; fails
// loudly at the deadline instead of hanging.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms)
{
    // A steady clock keeps the limit right even if the system time is changed during the test.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the loop runs, so one that already holds returns at once and
    // delivers nothing further.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            // ADD_FAILURE marks the test as failed but does not stop it. A caller that ignores the
            // false result goes on to its next check with the condition unmet.
            ADD_FAILURE() << "condition not reached";
            return false;
        }
        RyEventLoop pause;
        pause.exec(2);
    }
    return true;
}

// Lets the loop run a little so anything posted can arrive.
void settle()
{
    // Serves checks that something does not happen, where there is no condition to wait for. It
    // gives a stray answer several chances to arrive, at a fixed cost in time.
    for (int i = 0; i < 5; ++i) {
        RyEventLoop pause;
        pause.exec(5);
    }
}

// Blocks pool handlers until opened.
class Gate {
public:
    // Opening is permanent: the flag is never cleared, so a handler that arrives later passes
    // straight through.
    void open()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        condition_.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        // Counts arrivals and is never lowered. A value of 2 means two handlers have entered,
        // whether or not they have left again.
        ++waiting_;
        // The wait gives up the mutex, so waiting() and open() can work while handlers are
        // blocked. The predicate covers spurious wake-ups and a gate opened before the handler
        // came.
        condition_.wait(hold, [this] { return open_; });
    }
    int waiting()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool open_ = false;
    int waiting_ = 0;
};

}  // namespace

TEST(RyHttpServerTest, FreshServer)
{
    ry::test::runInLoop([] {
        RyHttpServer server;
        EXPECT_EQ(server.className(), RyString("RyHttpServer"));
        EXPECT_EQ(server.classHierarchy().size(), 2u);
        EXPECT_EQ(server.dispatchMode(), RyHttpDispatchMode::Inline);
        EXPECT_EQ(server.threadPool(), nullptr);
        EXPECT_EQ(server.limits().maxBodyBytes, 8388608u);
        EXPECT_EQ(server.timeouts().keepAliveTimeoutMs, 15000);
        FakeResponder responder;
        // With no routes the built-in 404 is made inline, so the count can be checked right after
        // the call without running the loop.
        RyHttpServerTestAccess::handle(server, makeRequest("GET", "/"), responder.make());
        ASSERT_EQ(responder.count(), 1u);
        EXPECT_EQ(responder.at(0).status, 404);
    });
}

TEST(RyHttpServerTest, RoutingFiltersAndMiddleware)
{
    struct Case {
        const char* name;
        // The set-up gets the trail by reference and its handlers keep that reference, so the
        // trail has to outlive the server.
        std::function<void(RyHttpServer&, std::vector<std::string>&)> setUp;
        RyHttpRequest request;
        int status;
        const char* body;
        // Null means that the header is not checked for this case.
        const char* allow;
        std::vector<std::string> trail;  // what ran, in order
    };
    // Builds a handler that answers with its own label, so the body of the answer tells which
    // route ran.
    auto route = [](const char* label) {
        return [label](const RyHttpRequest&) { return textAnswer(200, label); };
    };
    const std::vector<Case> cases = {
        {"HeadRunsGet", [&](RyHttpServer& s, auto&) { s.addRoute("GET", "/a", route("get")); },
         makeRequest("HEAD", "/a"), 200, "get", nullptr, {}},
        {"MethodNotAllowed",
         [&](RyHttpServer& s, auto&) {
             s.addRoute("GET", "/a", route("g"));
             s.addRoute("PUT", "/a", route("p"));
             s.addRoute("POST", "/a", route("o"));
             // GET is registered twice and the methods are added as GET, PUT, POST, GET. The
             // expected header "GET, POST, PUT" therefore shows that the list is sorted and free
             // of duplicates.
             s.addRoute("GET", "/a", route("g2"));
         },
         makeRequest("DELETE", "/a"), 405, "Method Not Allowed", "GET, POST, PUT", {}},
        {"StarNever405",
         [&](RyHttpServer& s, auto&) {
             s.addRoute("GET", "/a", route("g"));
             // The star route accepts DELETE, so the path has a match for the method and the
             // answer is 200 with "any" instead of 405.
             s.addRoute("*", "/a", route("any"));
         },
         makeRequest("DELETE", "/a"), 200, "any", nullptr, {}},
        {"UnknownPath", [&](RyHttpServer& s, auto&) { s.addRoute("GET", "/a", route("g")); },
         makeRequest("GET", "/b"), 404, "Not Found", nullptr, {}},
        {"FilterBeforeMiddleware",
         [&](RyHttpServer& s, std::vector<std::string>& trail) {
             s.addRoute("GET", "/a", route("g"));
             // An empty filter has to be skipped. If it were called or counted as a refusal, the
             // trail would not reach f1 and f2.
             s.addRequestFilter(RyHttpRequestFilter());
             s.addRequestFilter([&trail](const RyHttpRequest&, RyHttpResponse& r) {
                 trail.push_back("f1");
                 r.headers["x-f1"] = "1";
                 // Returning false passes the request on to the next filter, and the header set
                 // here stays in the shared response.
                 return false;
             });
             s.addRequestFilter([&trail](const RyHttpRequest&, RyHttpResponse& r) {
                 trail.push_back("f2");
                 r.status = 403;
                 // Returns true, which ends the request with this response, only if the header
                 // from the first filter is visible. The middleware then never runs, so "m" is
                 // missing from the expected trail.
                 return r.headers.count("x-f1") == 1;
             });
             s.addMiddleware([&trail](const RyHttpRequest&, RyHttpNext next) {
                 trail.push_back("m");
                 next(false, RyHttpResponse());
             });
         },
         makeRequest("GET", "/a"), 403, "", nullptr, {"f1", "f2"}},
        {"MiddlewareAnswers",
         [&](RyHttpServer& s, std::vector<std::string>& trail) {
             s.addRoute("GET", "/a", [&trail](const RyHttpRequest&) {
                 trail.push_back("route");
                 return textAnswer(200, "g");
             });
             s.addMiddleware([&trail](const RyHttpRequest&, RyHttpNext next) {
                 trail.push_back("m1");
                 // True as the first argument ends the chain with the given response. Neither m2
                 // nor the route may run, which leaves a trail of just "m1".
                 next(true, textAnswer(401, "no"));
             });
             s.addMiddleware([&trail](const RyHttpRequest&, RyHttpNext next) {
                 trail.push_back("m2");
                 next(false, RyHttpResponse());
             });
         },
         makeRequest("GET", "/a"), 401, "no", nullptr, {"m1"}},
        {"MiddlewareGoesOn",
         [&](RyHttpServer& s, std::vector<std::string>& trail) {
             s.addRoute("GET", "/a/:id", [&trail](const RyHttpRequest& r) {
                 trail.push_back("route " + r.pathParams.at("id").toStdString());
                 return textAnswer(200, "g");
             });
             s.addMiddleware([&trail](const RyHttpRequest& r, RyHttpNext next) {
                 // Records 0 because the path parameters are not filled in yet when middleware
                 // runs. The route handler later sees id = 7 for /a/7, hence "m1 0" and then
                 // "route 7".
                 trail.push_back("m1 " + std::to_string(r.pathParams.size()));
                 next(false, RyHttpResponse());
                 next(false, RyHttpResponse());  // a second call runs nothing
             });
             // An empty middleware must be stepped over without ending the chain, so m2 still
             // follows m1.
             s.addMiddleware(RyHttpMiddleware());
             s.addMiddleware([&trail](const RyHttpRequest&, RyHttpNext next) {
                 trail.push_back("m2");
                 next(false, RyHttpResponse());
             });
         },
         makeRequest("GET", "/a/7"), 200, "g", nullptr, {"m1 0", "m2", "route 7"}},
    };
    ry::test::runInLoop([&] {
        for (const Case& c : cases) {
            for (const bool keepAlive : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (keepAlive ? " keep-alive" : " close"));
                // Declared before the server so that it is destroyed after it, since the handlers
                // hold a reference to it. A new trail and a new server for each pass also start
                // every counter at zero.
                std::vector<std::string> trail;
                RyHttpServer server;
                c.setUp(server, trail);
                FakeResponder responder;
                RyHttpRequest request = c.request;
                request.keepAlive = keepAlive;
                RyHttpServerTestAccess::handle(server, request, responder.make());
                // A fatal assertion returns from the enclosing lambda, so a failure here ends the
                // remaining cases as well.
                ASSERT_EQ(responder.count(), 1u);
                const RyHttpResponse response = responder.at(0);
                EXPECT_EQ(response.status, c.status);
                EXPECT_EQ(RyString(response.body), RyString(c.body));
                EXPECT_EQ(trail, c.trail);
                if (c.allow != nullptr) {
                    EXPECT_EQ(response.headers.at("allow"), RyString(c.allow));
                }
                // The built-in error answers follow the request: keepAlive true must give
                // closeConnection false, and the reverse.
                if (c.status == 404 || c.status == 405) {
                    EXPECT_EQ(response.headers.at("content-type"), RyString("text/plain; charset=utf-8"));
                    EXPECT_EQ(response.closeConnection, !keepAlive);
                }
                const RyHttpServerStats stats = server.stats();
                EXPECT_EQ(stats.totalRequests, 1u);
                EXPECT_EQ(stats.completedRequests, 1u);
                EXPECT_EQ(stats.inFlightRequests, 0u);
                // The map is keyed by the status as text, for example "404", and at() throws if
                // that status was never recorded.
                EXPECT_EQ(stats.responsesByStatus.at(RyString::number(c.status)), 1u);
            }
        }
    });
}

TEST(RyHttpServerTest, AdmissionAndRelease)
{
    ry::test::runInLoop([] {
        RyHttpServer server;
        RyHttpServerLimits limits;
        limits.maxInFlightRequests = 1;
        server.setLimits(limits);
        std::vector<RyHttpResponder> held;
        server.addAsyncRoute("", "GET", "/later", [&held](const RyHttpRequest&, RyHttpResponder respond) {
            // Storing the responder without calling it keeps the request in flight after the
            // handler has returned. Entry i belongs to the i-th admitted request, as refused ones
            // never reach the handler.
            held.push_back(std::move(respond));
        });
        FakeResponder first, second, third, fourth;
        RyHttpRequest request = makeRequest("GET", "/later");
        request.body = RyByteArray(RyString("abc"));
        RyHttpServerTestAccess::handle(server, request, first.make());
        // The first request holds the only slot, so this one is refused before the call returns.
        RyHttpServerTestAccess::handle(server, request, second.make());
        ASSERT_EQ(second.count(), 1u);
        EXPECT_EQ(second.at(0).status, 503);
        EXPECT_EQ(RyString(second.at(0).body), RyString("Server busy"));
        RyHttpServerStats stats = server.stats();
        EXPECT_EQ(stats.busyRejections, 1u);
        // A refused request is left out of totalRequests and of the body bytes: two requests of 3
        // bytes were sent, yet the totals are 1 and 3.
        EXPECT_EQ(stats.totalRequests, 1u);
        EXPECT_EQ(stats.completedRequests, 1u);  // the busy answer
        EXPECT_EQ(stats.requestBodyBytes, 3u);

        ASSERT_EQ(held.size(), 1u);
        held[0](textAnswer(200, "one"));
        ASSERT_EQ(first.count(), 1u);
        EXPECT_EQ(server.stats().inFlightRequests, 0u);

        // The session answers its own time-out and releases the exchange.
        auto exchange = RyHttpServerTestAccess::handle(server, request, third.make());
        ASSERT_EQ(held.size(), 2u);
        EXPECT_EQ(server.stats().inFlightRequests, 1u);
        // Frees the slot and records the status without calling the responder, because the session
        // has already written its own answer.
        exchange->release(504);
        stats = server.stats();
        EXPECT_EQ(stats.inFlightRequests, 0u);
        EXPECT_EQ(stats.responsesByStatus.at("504"), 1u);
        // Kept as a baseline, so the checks below can show that the late answer adds nothing and
        // the fourth request adds exactly one.
        const std::uint64_t completed = stats.completedRequests;

        RyHttpServerTestAccess::handle(server, request, fourth.make());
        EXPECT_EQ(server.stats().busyRejections, 1u);  // admitted after the release
        ASSERT_EQ(held.size(), 3u);

        // The late answer must not lower the in-flight count. The slot now belongs to the fourth
        // request, and dropping from 1 to 0 would let in one request too many.
        held[1](textAnswer(200, "late"));  // the released exchange's late answer
        EXPECT_EQ(third.count(), 0u);
        stats = server.stats();
        EXPECT_EQ(stats.completedRequests, completed);
        EXPECT_EQ(stats.inFlightRequests, 1u);  // the fourth still runs
        exchange->release(504);                 // a second release changes nothing
        EXPECT_EQ(server.stats().responsesByStatus.at("504"), 1u);

        held[2](textAnswer(201, "four"));
        // Only the first call of a responder counts, so 201 stands and 202 is neither delivered
        // nor recorded.
        held[2](textAnswer(202, "again"));
        ASSERT_EQ(fourth.count(), 1u);
        EXPECT_EQ(fourth.at(0).status, 201);
        stats = server.stats();
        EXPECT_EQ(stats.inFlightRequests, 0u);
        EXPECT_EQ(stats.completedRequests, completed + 1);
        EXPECT_EQ(stats.responsesByStatus.count("202"), 0u);
    });
}

TEST(RyHttpServerTest, ReleaseOnCloseRecordsNothing)
{
    ry::test::runInLoop([] {
        RyHttpServer server;
        RyHttpResponder kept;
        server.addAsyncRoute("", "GET", "/x", [&kept](const RyHttpRequest&, RyHttpResponder r) { kept = r; });
        FakeResponder responder;
        auto exchange = RyHttpServerTestAccess::handle(server, makeRequest("GET", "/x"), responder.make());
        // Status 0 frees the slot but records no completion and no status, unlike the 504 release
        // in the test above.
        exchange->release(0);
        kept(textAnswer(200, "late"));
        const RyHttpServerStats stats = server.stats();
        EXPECT_EQ(stats.inFlightRequests, 0u);
        EXPECT_EQ(stats.completedRequests, 0u);
        EXPECT_TRUE(stats.responsesByStatus.empty());
        EXPECT_EQ(responder.count(), 0u);
    });
}

TEST(RyHttpServerTest, ThreadPoolMode)
{
    ry::test::runInLoop([] {
        RyThreadPool pool;
        // Both blocking handlers must be inside the gate at the same time. With a single thread
        // the second would never start and the wait below would time out.
        pool.setMaxThreadCount(4);
        Gate gate;
        {
            RyHttpServer server;
            RyHttpServerLimits limits;
            server.setLimits(limits);
            server.setThreadPool(&pool);
            server.setDispatchMode(RyHttpDispatchMode::ThreadPool);
            server.addRoute("GET", "/block", [&gate](const RyHttpRequest&) {
                gate.pass();
                return textAnswer(200, "done");
            });
            ry::atomic::Thread* serverThread = server.thread();
            ASSERT_NE(serverThread, nullptr);

            FakeResponder responder;
            RyHttpServerTestAccess::handle(server, makeRequest("GET", "/block"), responder.make());
            RyHttpServerTestAccess::handle(server, makeRequest("GET", "/block"), responder.make());
            RyHttpServerTestAccess::handle(server, makeRequest("GET", "/missing"), responder.make());
            // The blocked handlers cannot answer yet, so the single answer must be the 404, which
            // makes at(0) below certain.
            runUntil([&] { return gate.waiting() == 2 && responder.count() == 1; });
            EXPECT_EQ(responder.at(0).status, 404);
            RyHttpServerStats stats = server.stats();
            EXPECT_EQ(stats.threadPoolPending, 2u);
            EXPECT_EQ(stats.inFlightRequests, 2u);
            gate.open();
            runUntil([&] { return responder.count() == 3; });
            stats = server.stats();
            EXPECT_EQ(stats.inFlightRequests, 0u);
            EXPECT_EQ(stats.threadPoolPending, 0u);
            EXPECT_EQ(stats.completedRequests, 3u);
            EXPECT_EQ(stats.responsesByStatus.at("200"), 2u);
            EXPECT_EQ(stats.responsesByStatus.at("404"), 1u);
            // Two bodies of "done" give 4 bytes each and "Not Found" gives 9, so 17 in all.
            EXPECT_EQ(stats.responseBodyBytes, 4u + 4u + 9u);
            // The handlers ran on pool threads, but each answer must be handed back on the
            // server's own thread.
            for (ry::atomic::Thread* thread : responder.threads())
                EXPECT_EQ(thread, serverThread);
        }
        // The server is already gone here. The wait makes sure no job is left before the gate and
        // the pool are destroyed.
        pool.waitForDone();
    });
}

// Answers finished on handler threads while the server's pool is full are
// kept by its loop, not refused, and reach their responders once it drains.
TEST(RyHttpServerTest, CompletionsMetByAFullPoolArriveOnceItDrains)
{
    ry::test::runInLoop([] {
        RyThreadPool pool;
        pool.setMaxThreadCount(4);
        Gate gate;
        {
            RyHttpServer server;
            server.setThreadPool(&pool);
            server.setDispatchMode(RyHttpDispatchMode::ThreadPool);
            server.addRoute("GET", "/block", [&gate](const RyHttpRequest&) {
                gate.pass();
                return textAnswer(200, "done");
            });
            FakeResponder responder;
            RyHttpServerTestAccess::handle(server, makeRequest("GET", "/block"), responder.make());
            RyHttpServerTestAccess::handle(server, makeRequest("GET", "/block"), responder.make());
            // Both handlers must have started before the loop's pool is filled, so that only their
            // answers meet the shortage.
            runUntil([&] { return gate.waiting() == 2; });
            {
                // The block sets how long the shortage lasts: it ends when this object is
                // destroyed, before the wait for the two answers.
                ry::test::FullPool full(886000);
                gate.open();
                // The handlers end on the pool's threads; their answers
                // meet this loop's full pool.
                pool.waitForDone();
                EXPECT_EQ(responder.count(), 0u) << "an answer ran without a fiber";
                // A lower bound is used because the count belongs to the whole application, not to
                // this server.
                EXPECT_GE(RyCoreApplication::instance()->TEST_keptDeliveryCount(), 2u);
            }
            runUntil([&] { return responder.count() == 2; });
            EXPECT_EQ(responder.at(0).status, 200);
            EXPECT_EQ(responder.at(1).status, 200);
            EXPECT_EQ(server.stats().completedRequests, 2u);
        }
        pool.waitForDone();
    });
}

TEST(RyHttpServerTest, ThreadPoolBacklogAndStatusCounts)
{
    ry::test::runInLoop([] {
        RyThreadPool pool;
        pool.setMaxThreadCount(4);
        Gate gate;
        {
            RyHttpServer server;
            RyHttpServerLimits limits;
            // The backlog counts jobs that are already running, not just queued ones. The pool has
            // 4 threads, yet with 2 handlers in the gate the third request is refused at once with
            // 503.
            limits.maxThreadPoolBacklog = 2;
            server.setLimits(limits);
            server.setThreadPool(&pool);
            server.setDispatchMode(RyHttpDispatchMode::ThreadPool);
            server.addRoute("GET", "/block", [&gate](const RyHttpRequest&) {
                gate.pass();
                return textAnswer(200, "done");
            });
            FakeResponder responder;
            for (int i = 0; i < 3; ++i)
                RyHttpServerTestAccess::handle(server, makeRequest("GET", "/block"), responder.make());
            ASSERT_EQ(responder.count(), 1u);
            EXPECT_EQ(responder.at(0).status, 503);
            EXPECT_EQ(RyString(responder.at(0).body), RyString("ThreadPool saturated"));
            EXPECT_EQ(server.stats().threadPoolRejections, 1u);
            gate.open();
            // Three answers means the earlier 503 plus the two handlers that the gate has just let
            // go.
            runUntil([&] { return responder.count() == 3; });

            FakeResponder more;
            RyHttpServerTestAccess::handle(server, makeRequest("GET", "/x"), more.make());
            RyHttpServerTestAccess::handle(server, makeRequest("GET", "/y"), more.make());
            runUntil([&] { return more.count() == 2; });
            // Five requests were answered by now: two 200 from the gate, two 404 for unknown paths
            // and one 503 for the refused job.
            const RyHttpServerStats stats = server.stats();
            EXPECT_EQ(stats.responsesByStatus.at("200"), 2u);
            EXPECT_EQ(stats.responsesByStatus.at("404"), 2u);
            EXPECT_EQ(stats.responsesByStatus.at("503"), 1u);
            EXPECT_EQ(stats.threadPoolPending, 0u);
            EXPECT_EQ(stats.inFlightRequests, 0u);

            // A forced-inline route and any middleware keep requests here.
            ry::atomic::Thread* here = ry::atomic::Thread::currentThread();
            // Atomic so that the check stays well defined even if the handler were to run on
            // another thread.
            std::atomic<ry::atomic::Thread*> ranOn{nullptr};
            // The last argument, true, forces this route to run on the calling thread although the
            // server is in pool mode. The answer is therefore there when handle() returns.
            server.addAsyncRoute("", "GET", "/inline",
                                 [&ranOn](const RyHttpRequest&, RyHttpResponder respond) {
                                     ranOn = ry::atomic::Thread::currentThread();
                                     respond(textAnswer(200, "i"));
                                 },
                                 true);
            FakeResponder inlineResponder;
            RyHttpServerTestAccess::handle(server, makeRequest("GET", "/inline"), inlineResponder.make());
            EXPECT_EQ(inlineResponder.count(), 1u);
            EXPECT_EQ(ranOn.load(), here);
        }
        pool.waitForDone();
    });
}

TEST(RyHttpServerTest, ExceptionsBecomeOneAnswer)
{
    struct Case {
        const char* name;
        bool pool;
        std::function<void(RyHttpServer&)> setUp;
        int status;
    };
    // The return type is spelled out because a body that only throws would otherwise be deduced as
    // void.
    auto throwing = [](const RyHttpRequest&) -> RyHttpResponse { throw std::runtime_error("sync"); };
    // The cases place the throw at different points of the path. NonStandard throws an int, which
    // a handler for std::exception alone would not catch.
    const std::vector<Case> cases = {
        {"SyncHandler", false, [&](RyHttpServer& s) { s.addRoute("GET", "/x", throwing); }, 500},
        {"NonStandard", false,
         [](RyHttpServer& s) { s.addRoute("GET", "/x", [](const RyHttpRequest&) -> RyHttpResponse { throw 5; }); },
         500},
        {"AsyncBeforeAnswer", false,
         [](RyHttpServer& s) {
             s.addAsyncRoute("", "GET", "/x", [](const RyHttpRequest&, RyHttpResponder) {
                 // The responder is dropped without being called, so the server itself has to
                 // supply the 500.
                 throw std::logic_error("async");
             });
         },
         500},
        {"Filter", false,
         [](RyHttpServer& s) {
             // No route is registered here, so a 500 instead of a 404 shows that the exception
             // ended the request before routing.
             s.addRequestFilter([](const RyHttpRequest&, RyHttpResponse&) -> bool { throw std::runtime_error("f"); });
         },
         500},
        {"Middleware", false,
         [](RyHttpServer& s) {
             s.addMiddleware([](const RyHttpRequest&, RyHttpNext) { throw std::runtime_error("m"); });
         },
         500},
        {"LaterContinuation", false,
         [&](RyHttpServer& s) {
             s.addRoute("GET", "/x", throwing);
             s.addMiddleware([](const RyHttpRequest&, RyHttpNext next) {
                 (void)ry::atomic::Thread::currentThread()->post([next] { next(false, RyHttpResponse()); });
             });
         },
         500},
        {"PoolHandler", true, [&](RyHttpServer& s) { s.addRoute("GET", "/x", throwing); }, 500},
        {"PoolFilter", true,
         [](RyHttpServer& s) {
             s.addRequestFilter([](const RyHttpRequest&, RyHttpResponse&) -> bool { throw std::runtime_error("f"); });
         },
         500},
        {"AfterAnswer", false,
         [](RyHttpServer& s) {
             s.addAsyncRoute("", "GET", "/x", [](const RyHttpRequest&, RyHttpResponder respond) {
                 respond(textAnswer(201, "made"));
                 // The answer has already gone out, so the exception may only be logged and must
                 // not lead to a second answer.
                 throw std::runtime_error("after");
             });
         },
         201},
    };
    ry::test::runInLoop([&] {
        RyThreadPool pool;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Created for each case and before the server, so it counts the lines of this case
            // alone and outlives the server that logs them.
            ErrorLines errors;
            FakeResponder responder;
            {
                RyHttpServer server;
                if (c.pool) {
                    server.setThreadPool(&pool);
                    server.setDispatchMode(RyHttpDispatchMode::ThreadPool);
                }
                c.setUp(server);
                RyHttpServerTestAccess::handle(server, makeRequest("GET", "/x"), responder.make());
                // Waits for at least one answer, not exactly one, so that a double answer ends the
                // wait and is caught by the exact count below.
                runUntil([&] { return responder.count() >= 1; });
                settle();
                EXPECT_EQ(server.stats().inFlightRequests, 0u);
            }
            ASSERT_EQ(responder.count(), 1u);
            const RyHttpResponse response = responder.at(0);
            EXPECT_EQ(response.status, c.status);
            if (c.status == 500) {
                // The body is a fixed text, so the exception's own message stays in the log and
                // does not reach the client.
                EXPECT_EQ(RyString(response.body), RyString("Internal Server Error"));
                EXPECT_TRUE(response.closeConnection);
                EXPECT_EQ(response.headers.at("content-type"), RyString("text/plain; charset=utf-8"));
            }
            const std::vector<std::string> lines = errors.lines();
            // One line is expected in the AfterAnswer case too, although its client received a
            // normal 201.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("[ERROR] [ry.core.io.ryhttpserver]"), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("(GET /x)"), std::string::npos) << lines[0];
        }
        pool.waitForDone();
    });
}

// Destroying the server while a pool job runs must wait for the job and
// leave the responder alone afterwards.
TEST(RyHttpServerTest, DestructionDuringPoolJob)
{
    ry::test::runInLoop([] {
        RyThreadPool pool;
        FakeResponder responder;
        // Written on the pool thread and read on the loop's thread, so both flags have to be
        // atomic.
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        // Held outside the block so that the exchange's state can still be read after the server
        // has been destroyed.
        std::shared_ptr<RyHttpExchange> exchange;
        {
            auto server = std::make_unique<RyHttpServer>();
            server->setThreadPool(&pool);
            server->setDispatchMode(RyHttpDispatchMode::ThreadPool);
            server->addRoute("GET", "/slow", [&](const RyHttpRequest&) {
                started = true;
                // Long enough for the loop to notice the start and begin destroying the server
                // while the handler is still running.
                std::this_thread::sleep_for(300ms);
                finished = true;
                return textAnswer(200, "slow");
            });
            exchange = RyHttpServerTestAccess::handle(*server, makeRequest("GET", "/slow"), responder.make());
            runUntil([&] { return started.load(); });
            server.reset();
            // Being true right after reset() shows that the destructor blocked until the handler
            // had returned. The handler writes to locals of this test, so it must not run on past
            // them.
            EXPECT_TRUE(finished.load());
        }
        pool.waitForDone();
        settle();
        EXPECT_EQ(responder.count(), 0u);
        // The exchange counts as finished although its responder was never called.
        EXPECT_TRUE(exchange->isFinished());
    });
}

TEST(RyHttpServerTest, RequestCopiedOnce)
{
    ry::test::runInLoop([] {
        RyHttpServer server;
        const char* seenBody = nullptr;
        std::vector<const RyHttpRequest*> seen;
        server.addMiddleware([&seen](const RyHttpRequest& r, RyHttpNext next) {
            // Addresses are compared instead of contents, because a copy would have equal contents
            // and go unnoticed.
            seen.push_back(&r);
            next(false, RyHttpResponse());
        });
        server.addRoute("POST", "/b", [&](const RyHttpRequest& r) {
            seen.push_back(&r);
            seenBody = r.body.data();
            RyHttpResponse response;
            // Answers with the size as text, so the expected body is "1048576", which is 1 << 20.
            response.body = RyByteArray(RyString::number(static_cast<unsigned long long>(r.body.size())));
            return response;
        });
        RyHttpRequest request = makeRequest("POST", "/b");
        request.body = RyByteArray(std::string(1 << 20, 'x').data(), 1 << 20);
        FakeResponder responder;
        auto exchange = RyHttpServerTestAccess::handle(server, request, responder.make());
        ASSERT_EQ(seen.size(), 2u);
        // Middleware and route must see the very object stored in the exchange, with the same body
        // buffer. The only copy allowed is the one made when the request enters the server.
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(seen[0], &exchange->request);
        EXPECT_EQ(seenBody, exchange->request.body.data());
        EXPECT_EQ(RyString(responder.at(0).body), RyString("1048576"));
        EXPECT_EQ(server.stats().requestBodyBytes, 1048576u);
    });
}
