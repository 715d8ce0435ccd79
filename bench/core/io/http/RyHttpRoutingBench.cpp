// Route matching and inline dispatch costs. With RY_NGINX_NS_PER_REQUEST in
// the environment (nginx_reference.sh measures it) each case also reports
// its time as a fraction of nginx's time per request (x_nginx_time).
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpRouteTable.h"
#include "core/io/http/RyHttpServer.h"
#include "core/runtime/RyCoreApplication.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

// Reaches the server's private entry the sessions use.
class RyHttpServerTestAccess {
public:
    static std::shared_ptr<RyHttpExchange> handle(RyHttpServer& server, const RyHttpRequest& request,
                                                  RyHttpResponder responder)
    {
        return server.handleRequest_(request, std::move(responder));
    }
    static std::shared_ptr<RyHttpExchange> handle(RyHttpServer& server, RyHttpRequest&& request,
                                                  RyHttpResponder responder)
    {
        return server.handleRequest_(std::move(request), std::move(responder));
    }
};

namespace {

void reportPerRequest(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations());
    const char* text = std::getenv("RY_NGINX_NS_PER_REQUEST");
    const double nginx = text ? std::atof(text) : 0.0;
    if (nginx > 0)
        state.counters["x_nginx_time"] = benchmark::Counter(static_cast<double>(state.iterations()) * nginx * 1e-9,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

RyHttpResponse fiveBytes(const RyHttpRequest&)
{
    RyHttpResponse response;
    response.body = RyByteArray("hello", 5);
    return response;
}

RyHttpRequest makeRequest(const char* method, const std::string& path)
{
    RyHttpRequest request;
    request.method = method;
    request.path = path;
    request.target = path;
    request.keepAlive = true;
    return request;
}

void addLauncherRoutes(RyHttpRouteTable& table)
{
    table.addRoute("GET", "/api/launch/help", fiveBytes);
    table.addRoute("GET", "/api/launch/help/:topic", fiveBytes);
    table.addRoute("GET", "/api/launch/state", fiveBytes);
    table.addRoute("GET", "/api/launch/logs/stream", fiveBytes);
    table.addRoute("PUT", "/api/launch/state", fiveBytes);
    table.addRoute("POST", "/api/launch/deploy", fiveBytes);
    table.addRoute("GET", "/api/launch/deploy/:jobId", fiveBytes);
}

const std::pair<const char*, const char*> kLauncherPaths[] = {
    {"GET", "/api/launch/help"},        {"GET", "/api/launch/help/state"},   {"GET", "/api/launch/state"},
    {"GET", "/api/launch/logs/stream"}, {"PUT", "/api/launch/state"},        {"POST", "/api/launch/deploy"},
    {"GET", "/api/launch/deploy/42"},   {"GET", "/api/launch/nowhere/at/all"},
};

void BM_LookupLauncherRoutes(benchmark::State& state)
{
    RyHttpRouteTable table;
    addLauncherRoutes(table);
    const auto& [method, path] = kLauncherPaths[state.range(0)];
    const RyHttpRequest request = makeRequest(method, path);
    for (auto _ : state)
        benchmark::DoNotOptimize(table.lookup(request));
    reportPerRequest(state);
}
BENCHMARK(BM_LookupLauncherRoutes)->DenseRange(0, 7);

// 16 literals, 16 constrained parameters, 16 plain parameters, 16 wildcards;
// the last route reached is the wildcard of group 15.
void addSixtyFourRoutes(RyHttpRouteTable& table)
{
    for (int i = 0; i < 16; ++i) {
        const std::string group = "/svc" + std::to_string(i);
        table.addRoute("GET", group + "/status/info", fiveBytes);
        table.addRoute("GET", group + "/items/:id(int)", fiveBytes);
        table.addRoute("PUT", group + "/items/:name", fiveBytes);
        table.addRoute("GET", group + "/files/*path", fiveBytes);
    }
}

void BM_LookupSixtyFourRoutes(benchmark::State& state)
{
    RyHttpRouteTable table;
    addSixtyFourRoutes(table);
    static const std::pair<const char*, const char*> cases[] = {
        {"GET", "/svc15/files/a/b/c.txt"},  // the last route in score order
        {"DELETE", "/svc15/items/abc"},     // 405
        {"GET", "/nowhere/x"},              // 404
    };
    const auto& [method, path] = cases[state.range(0)];
    const RyHttpRequest request = makeRequest(method, path);
    for (auto _ : state)
        benchmark::DoNotOptimize(table.lookup(request));
    reportPerRequest(state);
}
BENCHMARK(BM_LookupSixtyFourRoutes)->DenseRange(0, 2);

// The session's road: its parsed request moved in, a synchronous handler
// answering 5 bytes, a responder, the statistics. Preparing each request is
// outside the timing.
void BM_HandleRequestInline(benchmark::State& state)
{
    // The calling thread becomes the server's thread, so completions run here.
    static RyCoreApplication* application = new RyCoreApplication();
    (void)application;
    RyHttpServer server;
    server.addRoute("POST", "/echo", fiveBytes);
    const RyHttpRequest prototype = makeRequest("POST", "/echo");
    const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
    std::int64_t answered = 0;
    const RyHttpResponder responder = [&answered](const RyHttpResponse& response) {
        answered += static_cast<std::int64_t>(response.body.size());
    };
    for (auto _ : state) {
        state.PauseTiming();
        RyHttpRequest request = prototype;
        if (!body.empty())
            request.body = RyByteArray(body.data(), body.size());
        state.ResumeTiming();
        benchmark::DoNotOptimize(RyHttpServerTestAccess::handle(server, std::move(request), responder));
    }
    if (answered != 5 * static_cast<std::int64_t>(state.iterations()))
        state.SkipWithError("a request went unanswered");
    reportPerRequest(state);
}
BENCHMARK(BM_HandleRequestInline)->Arg(0)->Arg(1 << 20);

}  // namespace


