// Route matching and inline dispatch costs. With RY_NGINX_NS_PER_REQUEST in
// the environment (nginx_reference.sh measures it) each case also reports
// its time as a fraction of nginx's time per request (x_nginx_time).
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpRouteTable.h"
#include "core/io/http/RyHttpServer.h"
#include "core/runtime/RyCoreApplication.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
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

// The baseline a developer would write by hand for the launcher's routes:
// a vector of (method, split pattern) walked in order, ":" pieces taken as
// parameters into a small vector, the first match's handler called, 404
// otherwise (no 405, no constraints, no trailing-slash policy).
class PlainRouteTable {
public:
    void add(const std::string& method, const std::string& pattern, RyHttpResponse (*handler)(const RyHttpRequest&))
    {
        routes_.push_back({method, split(pattern), handler});
    }

    RyHttpResponse dispatch(const RyHttpRequest& request, std::vector<std::pair<std::string_view, std::string_view>>& params) const
    {
        const std::vector<std::string_view> pieces = split(request.path.view());
        for (const Route& route : routes_) {
            if (route.method != request.method.view() || route.pieces.size() != pieces.size())
                continue;
            params.clear();
            bool matched = true;
            for (std::size_t i = 0; i < pieces.size() && matched; ++i) {
                if (!route.pieces[i].empty() && route.pieces[i][0] == ':')
                    params.emplace_back(std::string_view(route.pieces[i]).substr(1), pieces[i]);
                else
                    matched = route.pieces[i] == pieces[i];
            }
            if (matched)
                return route.handler(request);
        }
        RyHttpResponse notFound;
        notFound.status = 404;
        return notFound;
    }

private:
    struct Route {
        std::string method;
        std::vector<std::string> pieces;
        RyHttpResponse (*handler)(const RyHttpRequest&);
    };

    static std::vector<std::string> split(const std::string& path)
    {
        std::vector<std::string> out;
        for (std::string_view piece : split(std::string_view(path)))
            out.emplace_back(piece);
        return out;
    }
    static std::vector<std::string_view> split(std::string_view path)
    {
        std::vector<std::string_view> out;
        std::size_t at = 0;
        while (at < path.size()) {
            const std::size_t slash = path.find('/', at);
            const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
            if (end > at)
                out.push_back(path.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }

    std::vector<Route> routes_;
};

void addLauncherRoutes(PlainRouteTable& plain)
{
    plain.add("GET", "/api/launch/help", fiveBytes);
    plain.add("GET", "/api/launch/help/:topic", fiveBytes);
    plain.add("GET", "/api/launch/state", fiveBytes);
    plain.add("GET", "/api/launch/logs/stream", fiveBytes);
    plain.add("PUT", "/api/launch/state", fiveBytes);
    plain.add("POST", "/api/launch/deploy", fiveBytes);
    plain.add("GET", "/api/launch/deploy/:jobId", fiveBytes);
}

// Dispatch of each launcher path through the routing table (dispatchSync
// in place: match, parameters, the handler's answer) and through the plain
// table; the table's row reports x_plain, its processor time per dispatch
// over the plain table's on the same path, measured in the same run (the
// plain table's own rows follow for the absolute figures).
double plainDispatchNs(const RyHttpRequest& request)
{
    PlainRouteTable plain;
    addLauncherRoutes(plain);
    std::vector<std::pair<std::string_view, std::string_view>> params;
    // Processor time, as the counters divide by: on a shared machine the
    // wall clock also counts the time other work held the core.
    constexpr int kRounds = 200000;
    double best = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::clock_t started = std::clock();
        for (int i = 0; i < kRounds; ++i)
            benchmark::DoNotOptimize(plain.dispatch(request, params));
        const double ns = static_cast<double>(std::clock() - started) * 1e9 / CLOCKS_PER_SEC / kRounds;
        best = attempt == 0 ? ns : std::min(best, ns);
    }
    return best;
}

void BM_DispatchLauncherRoutes(benchmark::State& state)
{
    RyHttpRouteTable table;
    addLauncherRoutes(table);
    const auto& [method, path] = kLauncherPaths[state.range(0)];
    RyHttpRequest request = makeRequest(method, path);
    RyHttpResponse response;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.dispatchSyncInPlace(request, response));
        benchmark::DoNotOptimize(response);
    }
    reportPerRequest(state);
    const double plain = plainDispatchNs(request);
    if (plain > 0)
        state.counters["x_plain"] = benchmark::Counter(static_cast<double>(state.iterations()) * plain * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DispatchLauncherRoutes)->DenseRange(0, 7);

void BM_DispatchLauncherRoutesPlainTable(benchmark::State& state)
{
    PlainRouteTable plain;
    addLauncherRoutes(plain);
    const auto& [method, path] = kLauncherPaths[state.range(0)];
    const RyHttpRequest request = makeRequest(method, path);
    std::vector<std::pair<std::string_view, std::string_view>> params;
    for (auto _ : state)
        benchmark::DoNotOptimize(plain.dispatch(request, params));
    reportPerRequest(state);
}
BENCHMARK(BM_DispatchLauncherRoutesPlainTable)->DenseRange(0, 7);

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


