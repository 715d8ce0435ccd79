/*
 * Runs each HTTP route as a chain of middleware around a handler and turns the outcome into one
 * response. Registration packs copies of the middleware list, the handler and the options into a
 * wrapper handed to the server; a request then enters runRoute, which builds context, error sink
 * and chain on its own stack and walks the chain from level 0. Exceptions go to the sink, and the
 * timeout and keep-alive rules are applied last. The application also owns two hosted services,
 * released with authentication before mail.
 */
#include "core/app/RyHttpApp.h"

#include "core/base/RyLogStream.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpText.h"
#include "core/platform/clock/Clock.h"

#include <exception>
#include <utility>

namespace {

constexpr const char* kServerCategory = "ry.core.io.ryhttpserver";
constexpr const char* kTextType = "text/plain; charset=utf-8";

class RouteErrorSink {
public:
    RouteErrorSink(const RyHttpRouteErrorHandler& handler, const RyHttpRequest& request)
        : handler_(handler), request_(request)
    {
    }

    // The client sees only what the handler sends, so the text goes to the
    // log here, where the route's method and path are known.
    void report(RyHttpContext& context, const RyString& message) const
    {
        RY_LOG_ERROR(kServerCategory) << "[RyHttpApp] route exception: " << message.toStdString() << " ("
                                      << request_.method.toStdString() << " " << request_.path.toStdString() << ")";
        // An empty std::function throws when called, hence the fallback. The error handler must
        // not throw: it runs inside a catch block of MiddlewareChain::next, so its exception would
        // travel to the next outer level, or out of runRoute from level 0.
        if (handler_)
            handler_(context, message);
        else
            defaultRouteErrorHandler(context, message);
    }

private:
    const RyHttpRouteErrorHandler& handler_;
    const RyHttpRequest& request_;
};

// With two middleware functions, next(0) runs the first, its `next` leads to next(1) and the
// second, and next(2) finds index 2 equal to the size and runs the handler. Control then unwinds
// in reverse, so code after a middleware's `next` call sees what the inner levels produced.
class MiddlewareChain {
public:
    MiddlewareChain(const std::vector<RyHttpAppMiddleware>& middleware, const RyHttpRouteHandler& handler,
                    RyHttpContext& context, const RouteErrorSink& sink)
        : middleware_(middleware), handler_(handler), context_(context), sink_(sink)
    {
    }

    // Each level catches what escapes the levels it called, so a throw is
    // reported once, by the innermost level, and the chain stops there.
    void next(std::size_t index)
    {
        try {
            if (index >= middleware_.size()) {
                handler_(context_);
                return;
            }
            const RyHttpAppMiddleware& function = middleware_[index];
            // An empty function is passed over, since calling it would throw
            // std::bad_function_call and end the chain.
            if (!function) {
                next(index + 1);
                return;
            }
            // `next` is valid while the middleware runs: the chain lives on
            // runRoute's stack.
            bool called = false;
            function(context_, [this, index, &called] {
                if (called)
                    return;
                called = true;
                next(index + 1);
            });
        } catch (const std::exception& error) {
            // Not rethrown: the outer middleware sees its `next` return normally and goes on with
            // the code after it.
            sink_.report(context_, RyString(error.what() != nullptr ? error.what() : ""));
        } catch (...) {
            sink_.report(context_, RyString("Unhandled non-std exception"));
        }
    }

private:
    const std::vector<RyHttpAppMiddleware>& middleware_;
    const RyHttpRouteHandler& handler_;
    RyHttpContext& context_;
    const RouteErrorSink& sink_;
};

}  // namespace

namespace ry::http {

RyString normalizeAppRoutePath(const RyString& path)
{
    RyString normalized = normalizeRoutePath(path.trimmed());
    // For example " api/users/ " is trimmed, becomes "/api/users/" and ends as "/api/users"; the
    // size test keeps a lone "/".
    if (normalized.size() >= 2 && normalized.endsWith('/'))
        normalized = normalized.left(static_cast<int>(normalized.size() - 1));
    return normalized;
}

}  // namespace ry::http

void defaultRouteErrorHandler(RyHttpContext& context, const RyString&)
{
    if (context.responded)
        return;
    context.sendText("Internal Server Error", 500);
    context.response.closeConnection = true;
}

RyHttpResponse runRoute(const RyHttpRequest& request, const std::vector<RyHttpAppMiddleware>& middleware,
                        const RyHttpRouteHandler& handler, const RyHttpRouteOptions& options,
                        const RyHttpRouteErrorHandler& errorHandler)
{
    RyHttpContext context(&request);
    const std::int64_t started = ry::plat::steadyNanoseconds();
    const RouteErrorSink sink(errorHandler, request);
    MiddlewareChain chain(middleware, handler, context, sink);
    chain.next(0);
    // Whole milliseconds, rounded down: 250,999,999 ns count as 250, which a limit of 250 still
    // allows. The span covers middleware and error handling too.
    const std::int64_t elapsedMs = (ry::plat::steadyNanoseconds() - started) / 1000000;
    // Moved: a large body is not copied on its way out.
    RyHttpResponse result = std::move(context.response);
    if (!context.responded)
        result = makeTextResponse(500, "Route handler produced no response", kTextType);
    // Comes after the fallback above, so a route that produced nothing is measured against its
    // limit as well.
    options.applyTimeout(elapsedMs, result, request);
    if (!request.keepAlive)
        result.closeConnection = true;
    return result;
}

RyHttpApp::RyHttpApp(RyObject* parent) : RyHttpServer(parent) {}

RyHttpApp::~RyHttpApp()
{
    releaseHostedServices_();
}

void RyHttpApp::releaseHostedServices_()
{
    // Authentication goes first because it holds a raw pointer to the mail service. Each slot is
    // tested, so a second call does nothing.
    if (authService_) {
        authService_->stop();
        authService_.reset();
        authServiceActive_ = false;
    }
    if (mailService_) {
        mailService_->stop();
        mailService_.reset();
        if (authService_)
            authService_->mail = nullptr;
        mailServiceActive_ = false;
    }
}

void RyHttpApp::route(const RyString& method, const RyString& path, RyHttpRouteHandler handler,
                      const RouteOptions& options)
{
    if (!handler)
        return;
    const RyString fullPath = joinRoutePath(path);
    RyHttpHandler wrapper = [middleware = middleware_, handler = std::move(handler), options,
                             errorHandler = errorHandler_](const RyHttpRequest& request) {
        return runRoute(request, middleware, handler, options, errorHandler);
    };
    const RyString name = options.name.trimmed();
    if (name.isEmpty())
        addRoute(method, fullPath, std::move(wrapper));
    else
        addRoute(name, method, fullPath, std::move(wrapper));
}

void RyHttpApp::get(const RyString& path, RyHttpRouteHandler handler, const RouteOptions& options)
{
    route("GET", path, std::move(handler), options);
}

void RyHttpApp::post(const RyString& path, RyHttpRouteHandler handler, const RouteOptions& options)
{
    route("POST", path, std::move(handler), options);
}

void RyHttpApp::del(const RyString& path, RyHttpRouteHandler handler, const RouteOptions& options)
{
    route("DELETE", path, std::move(handler), options);
}

void RyHttpApp::options(const RyString& path, RyHttpRouteHandler handler, const RouteOptions& options)
{
    route("OPTIONS", path, std::move(handler), options);
}

void RyHttpApp::useMiddleware(RyHttpAppMiddleware middleware)
{
    middleware_.push_back(std::move(middleware));
}

RyString RyHttpApp::joinRoutePath(const RyString& path) const
{
    // Under the prefix "/api", "users/" gives "/api/users" and "/" gives "/api". The prefix is
    // used as it was set; only the path is normalized here.
    const RyString normalized = ry::http::normalizeAppRoutePath(path);
    if (routePrefix_.isEmpty() || routePrefix_ == RyString("/"))
        return normalized;
    if (normalized == RyString("/"))
        return routePrefix_;
    return routePrefix_ + normalized;
}

void RyHttpApp::release(std::unique_ptr<RyHttpApp>& app)
{
    if (!app)
        return;
    app->close();
    app.reset();
}

bool RyHttpApp::TEST_installHostedServices(ServerTlsContextSet* tls, std::function<void(const char*)> record)
{
    mailService_ = std::make_unique<HostedMailService>(record);
    authService_ = std::make_unique<HostedAuthService>(record);
    authService_->mail = mailService_.get();
    authService_->active = true;
    authService_->entries["session"] = "user";
    mailServiceActive_ = true;
    authServiceActive_ = true;
    // On false both services stay installed, and the destructor releases them as usual.
    return mailService_->TEST_start(tls);
}
