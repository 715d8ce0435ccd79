// RyHttpApp: the framework's application layer over RyHttpServer. Routes
// get a handler that fills a request context (RyHttpContext) instead of
// returning a response; the application runs its own middleware chain before
// each handler, turns exceptions into an error answer, answers for handlers
// that produce nothing, and measures each route against its optional limit.
//
// Every route is one RyHttpHandler on the server holding copies of the
// middleware list, the handler, its RouteOptions and the error handler as
// they were at registration: later useMiddleware or setErrorHandler calls
// reach only routes registered afterwards. Registered paths pass through
// joinRoutePath (the prefix, then ry::http::normalizeAppRoutePath).
//
// Answers of one route (runRoute):
//   nothing produced                      500 "Route handler produced no response"
//   a throw before any response           500 "Internal Server Error", connection closed
//   a throw after a response              that response
//   over routeTimeoutMs                   its response + "x-route-timeout-ms",
//                                         or 504 "Route timeout" (timeoutResponds)
// A throw is also logged at ERROR in "ry.core.io.ryhttpserver":
// "[RyHttpApp] route exception: <what> (<METHOD> <path>)", "Unhandled
// non-std exception" standing for the text of a throw of another type. A
// single header set counts as a response. The connection closes after every
// answer to a request that did not ask for keep-alive.
//
// Threads: routes are registered on the server's thread before listening;
// with Inline dispatch each route runs on a pooled fiber of that thread and
// may park (cooperativeSleep, a nested loop): all of one run's state is on
// its own stack. The hosted services (RyHostedServices.h) are owned; the
// destructor stops them (authentication, then mail) before the server goes.
#pragma once

#include "core/io/http/RyHttpServer.h"
#include "core/app/RyHostedServices.h"
#include "core/app/RyHttpRouteOptions.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class RyHttpContext;

using RyHttpRouteHandler = std::function<void(RyHttpContext&)>;
using RyHttpAppMiddleware = std::function<void(RyHttpContext&, std::function<void()>)>;
using RyHttpRouteErrorHandler = std::function<void(RyHttpContext&, const RyString&)>;

namespace ry::http {
// Trimmed, then the server's route-path rule ("/" for empty, a leading "/",
// no "//"), then one trailing "/" removed from a path longer than "/".
RyString normalizeAppRoutePath(const RyString& path);
}  // namespace ry::http

// When not responded: sendText("Internal Server Error", 500) and
// closeConnection. The message is not sent (RyHttpApp logs it).
void defaultRouteErrorHandler(RyHttpContext& context, const RyString& message);

// The body of every route wrapper (see above). An empty error handler
// stands for defaultRouteErrorHandler.
RyHttpResponse runRoute(const RyHttpRequest& request, const std::vector<RyHttpAppMiddleware>& middleware,
                        const RyHttpRouteHandler& handler, const RyHttpRouteOptions& options,
                        const RyHttpRouteErrorHandler& errorHandler);

class RyHttpApp : public RyHttpServer {
public:
    explicit RyHttpApp(RyObject* parent = nullptr);
    // Releases the hosted services (see the class comment), then the server
    // closes both listeners and every connection.
    ~RyHttpApp() override;

    RY_OBJECT_CLASS(RyHttpApp, RyHttpServer)

    // Registers nothing for an empty handler or a pattern the server cannot
    // compile (silently).
    void route(const RyString& method, const RyString& path, RyHttpRouteHandler handler,
               const RouteOptions& options = RouteOptions());
    void get(const RyString& path, RyHttpRouteHandler handler, const RouteOptions& options = RouteOptions());
    void post(const RyString& path, RyHttpRouteHandler handler, const RouteOptions& options = RouteOptions());
    void del(const RyString& path, RyHttpRouteHandler handler, const RouteOptions& options = RouteOptions());
    void options(const RyString& path, RyHttpRouteHandler handler, const RouteOptions& options = RouteOptions());

    // The application's own chain, never the server's middleware. Each
    // function gets the context and `next`; only its first call of `next`
    // goes on, and one that never calls it ends the chain with whatever it
    // put in the context.
    void useMiddleware(RyHttpAppMiddleware middleware);
    // Put before every path registered afterwards; "" and "/" add nothing.
    void setRoutePrefix(const RyString& prefix) { routePrefix_ = prefix; }
    // An empty handler stands for defaultRouteErrorHandler.
    void setErrorHandler(RyHttpRouteErrorHandler handler) { errorHandler_ = std::move(handler); }

    // normalizeAppRoutePath(path) under the prefix.
    RyString joinRoutePath(const RyString& path) const;

    // Closes the server, deletes the application, nulls the pointer; a null
    // pointer is left alone.
    static void release(std::unique_ptr<RyHttpApp>& app);

    MailServiceOptions& mailOptions() noexcept { return mailOptions_; }
    AcmeOptions& acmeOptions() noexcept { return acmeOptions_; }
    AuthServiceOptions& authOptions() noexcept { return authOptions_; }
    HostedMailService* mailService() const noexcept { return mailService_.get(); }
    HostedAuthService* authService() const noexcept { return authService_.get(); }

    // Tests: both services made and the mail one started (TEST_start with
    // `tls`, one reference adopted); each stop step goes to `record`.
    bool TEST_installHostedServices(ServerTlsContextSet* tls, std::function<void(const char*)> record);

private:
    void releaseHostedServices_();

    std::vector<RyHttpAppMiddleware> middleware_;
    RyString routePrefix_;
    RyHttpRouteErrorHandler errorHandler_ = &defaultRouteErrorHandler;
    MailServiceOptions mailOptions_;
    AcmeOptions acmeOptions_;
    AuthServiceOptions authOptions_;
    std::unique_ptr<HostedMailService> mailService_;
    std::unique_ptr<HostedAuthService> authService_;
    bool mailServiceActive_ = false;
    bool authServiceActive_ = false;
};
