/*
 * Runs one command against an agent in another process and turns the outcome into an exit code. A
 * call is checked against the method table, waits until the agent's request channel is registered,
 * registers for the reply and then pushes the request. The waits and the read share one path: the
 * signal's payload picks the field types, each value becomes one line of text, and a sink decides
 * whether that line ends the command. In both cases the application's loop runs until a handler or
 * a one-shot timer quits it, and a local variable set by the handler tells which of the two it
 * was.
 */
#include "tools/HalvoAgentDriver/AgentDriver.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/remote/Registry.h"
#include "core/remote/RegistryListing.h"
#include "core/remote/RingQueue.h"
#include "core/remote/RpcNames.h"
#include "core/remote/RpcReplyRouter.h"
#include "core/remote/Signal.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <thread>

namespace {

// The request queues' capacity: both sides derive the queue names from it,
// and the agent keeps the framework's default.
constexpr std::uint32_t kQueueSlots = 100;
const RyString kClientName("HalvoAgentDriver");

// Swaps characters one for one, so the length stays the same and "a\r\nb" comes out with two
// blanks between a and b.
std::string oneLine(std::string text)
{
    for (char& c : text) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

// The overloads match the field types of the signal payloads exactly, so a bool prints as a word
// and not as a number. Only texts need oneLine, since the other two cannot hold a line break.
void appendField(std::string& line, const RyString& value) { line += oneLine(value.toStdString()); }
void appendField(std::string& line, bool value) { line += value ? "true" : "false"; }
void appendField(std::string& line, std::int32_t value) { line += std::to_string(value); }

// True once a live process other than this one holds `channel` of `object`
// in the domain's registry: the agent has declared the method. A request
// pushed before that is not reliably answered, and one pushed where no agent
// ever comes would wait in the queue for whichever process declares the
// method next.
bool waitForServer(const RyString& domain, const RyString& object, const RyString& channel,
                   std::chrono::steady_clock::time_point deadline)
{
    const auto own = static_cast<std::int64_t>(ry::plat::currentProcessId());
    for (;;) {
        // The registry is listed afresh in each round, because the agent may add its entry at any
        // moment.
        for (const RyJsonValue& row : ry::ipc::listRegistryEntries(domain)) {
            const RyJsonObject entry = row.toObject();
            if (entry.at("signal").toString() == channel && entry.at("object").toString() == object &&
                entry.at("pid").toInt() != own)
                return true;
        }
        // Checked after the listing, so even a deadline that has already passed gets one look at
        // the registry.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Start-up takes a moment; a listing costs a mapping and a lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The types in Texts become part of the queue's type, so what the caller passes fixes the layout
// of the request: RyString for a text, bool for a flag. The call id, this process's id and the
// client name go ahead of them. False means the queue did not take the request.
template <typename... Texts>
bool pushRequest(const ry::ipc::Registry& registry, const RyString& method, std::uint64_t callId,
                 const Texts&... texts)
{
    ry::ipc::RingQueue<kQueueSlots, std::uint64_t, std::uint32_t, RyString, Texts...> queue(
        registry, ry::ipc::requestChannelName(method));
    return queue.push(callId, ry::plat::currentProcessId(), kClientName, texts...);
}

// The fold over the comma operator runs from left to right, so the fields keep their order and
// only the first goes without a leading blank. Counters of 3, 0 and 12 give "3 0 12".
template <typename... Fields>
std::string formatFields(const Fields&... fields)
{
    std::string line;
    bool first = true;
    ((line += first ? "" : " ", first = false, appendField(line, fields)), ...);
    return line;
}

}  // namespace

AgentDriver::AgentDriver(RyCoreApplication& application, std::string domain, std::string objectPath,
                         std::ostream& out, std::ostream& err)
    : application_(application), domain_(std::move(domain)), objectPath_(std::move(objectPath)), out_(out), err_(err)
{
}

// Returns the exit code so that a caller can report the problem and leave in one statement.
int AgentDriver::usage_(const std::string& problem)
{
    err_ << "usage: HalvoAgentDriver --sys=<domain> call <method> [arguments...] | wait <signal> <text> | wait-new "
            "<signal> <text> | get <signal> [--timeout_ms=N]: "
         << problem << '\n';
    return kUsage;
}

// The arguments are checked before anything is waited for or sent, so a usage error returns at
// once. From then on a single deadline covers both the wait for the agent and the wait for its
// reply.
int AgentDriver::call(const std::string& method, const std::vector<std::string>& arguments, int timeoutMs)
{
    const std::optional<AgentSurface::Shape> shape = AgentSurface::methodShape(method);
    if (!shape)
        return usage_("unknown method " + method);
    if (arguments.size() != AgentSurface::argumentCount(*shape)) {
        return usage_(method + " takes " + std::to_string(AgentSurface::argumentCount(*shape)) + " arguments, not " +
                      std::to_string(arguments.size()));
    }
    bool flag = false;
    if (*shape == AgentSurface::Shape::TwoTextsAndFlag) {
        // Index 2 exists here, because the count check above has already required three arguments
        // for this shape.
        if (arguments[2] != "true" && arguments[2] != "false")
            return usage_(method + " takes true or false as its third argument");
        flag = arguments[2] == "true";
    }

    const RyString rpcMethod(method);
    const RyString domain(domain_);
    const RyString object(objectPath_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!waitForServer(domain, object, ry::ipc::requestChannelName(rpcMethod), deadline))
        return timedOut_(method, timeoutMs);
    // The router subscribes to the reply channel before the request exists,
    // so a quick reply cannot pass unseen.
    const std::shared_ptr<ry::ipc::RpcReplyRouter> router =
        ry::ipc::RpcReplyRouter::forChannel(domain, object, rpcMethod);
    const std::uint64_t callId = ry::ipc::RpcReplyRouter::nextCallId();
    // Only the reply handler changes this value, so if it is still kTimeout after the loop, the
    // timer ended the wait.
    int code = kTimeout;
    RyString failure;
    RyCoreApplication* application = &application_;
    // The handler writes to locals of this function through references, so forget must be called
    // before they go out of scope, on the failed push as well as after the loop. The exit code is
    // kTrue only when the call succeeded and returned true; a call that failed in the agent and
    // one that returned false both give kFalse.
    router->expect(callId, [&code, &failure, application](std::uint64_t, bool ok, const RyString& text, bool value) {
        code = ok && value ? kTrue : kFalse;
        if (!ok)
            failure = text;
        application->quit();
    });

    const ry::ipc::Registry registry(domain, object);
    std::vector<RyString> t(arguments.begin(), arguments.end());
    bool pushed = false;
    switch (*shape) {
    case AgentSurface::Shape::None: pushed = pushRequest(registry, rpcMethod, callId); break;
    case AgentSurface::Shape::OneText: pushed = pushRequest(registry, rpcMethod, callId, t[0]); break;
    case AgentSurface::Shape::TwoTexts: pushed = pushRequest(registry, rpcMethod, callId, t[0], t[1]); break;
    case AgentSurface::Shape::ThreeTexts: pushed = pushRequest(registry, rpcMethod, callId, t[0], t[1], t[2]); break;
    // The flag is sent as the parsed bool; t[2] still holds its text and is not used.
    case AgentSurface::Shape::TwoTextsAndFlag: pushed = pushRequest(registry, rpcMethod, callId, t[0], t[1], flag); break;
    }
    if (!pushed) {
        // No request went out, so no reply can be expected, and the loop is never started.
        router->forget(callId);
        err_ << "the request queue of " << method << " is full or the request too large\n";
        return kFailure;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // With a limit of 5000 ms and an agent that appeared after 1200 ms, about 3800 ms remain for
    // the reply. If the time has just run out, the difference is zero or negative, and the lower
    // bound of 1 keeps the timer's interval positive.
    RyTimer::singleShot(std::max(1, static_cast<int>(left.count())), [application] { application->quit(); });
    application_.exec();
    router->forget(callId);

    if (code == kTimeout)
        return timedOut_(method, timeoutMs);
    out_ << (code == kTrue ? "true" : "false") << '\n';
    // A call that failed still prints "false" on the output; the agent's text goes to the error
    // stream, so a script reading the output sees only the answer.
    if (!failure.isEmpty())
        err_ << method << " failed in the agent: " << failure.toStdString() << '\n';
    return code;
}

// Serves both cases of silence, an agent that never declared the method and one that never
// replied, so a script sees the same line and code for either.
int AgentDriver::timedOut_(const std::string& method, int timeoutMs)
{
    out_ << "timeout\n";
    err_ << "no reply to " << method << " from " << objectPath_ << " in domain " << domain_ << " within " << timeoutMs
         << " ms\n";
    return kTimeout;
}

// Fields must be the types the agent publishes for this signal, in the same order. Sink comes
// first so that watch_ can name it and list the fields after it.
template <typename Sink, typename... Fields>
bool AgentDriver::watchTyped_(const std::string& signal, int timeoutMs, Sink& onLine, bool current)
{
    const ry::ipc::Registry registry{RyString(domain_), RyString(objectPath_)};
    ry::ipc::Signal<Fields...> endpoint(registry, RyString(signal));
    bool ended = false;
    RyCoreApplication* application = &application_;
    // drainNow: the value already published counts, so a state reached
    // before the driver started is seen; without it only later ones do.
    auto subscription = endpoint.connect(
        [&ended, &onLine, application](const Fields&... fields) {
            // More values may be delivered between the call to quit and the end of the loop; this
            // keeps them from being printed after the match.
            if (ended)
                return;
            if (onLine(formatFields(fields...))) {
                ended = true;
                application->quit();
            }
        },
        current);
    // Printed only after connect has returned, and flushed at once, because a caller reading
    // through a pipe waits for this line before it acts.
    if (!current)
        out_ << "subscribed\n" << std::flush;
    RyTimer::singleShot(timeoutMs, [application] { application->quit(); });
    application_.exec();
    // The handler refers to `ended` and `onLine`, so the subscription has to stop before this
    // function returns.
    subscription.stop();
    return ended;
}

// Turns the payload known at run time into template arguments, one instance for each case. A new
// Payload value needs a case here, or the command ends as if the time had run out.
template <typename Sink>
bool AgentDriver::watch_(AgentSurface::Payload payload, const std::string& signal, int timeoutMs, Sink onLine,
                         bool current)
{
    using Payload = AgentSurface::Payload;
    switch (payload) {
    case Payload::Text: return watchTyped_<Sink, RyString>(signal, timeoutMs, onLine, current);
    case Payload::Counters:
        return watchTyped_<Sink, std::int32_t, std::int32_t, std::int32_t>(signal, timeoutMs, onLine, current);
    case Payload::FlagText: return watchTyped_<Sink, bool, RyString>(signal, timeoutMs, onLine, current);
    case Payload::CodeText: return watchTyped_<Sink, std::int32_t, RyString>(signal, timeoutMs, onLine, current);
    case Payload::TextFlag: return watchTyped_<Sink, RyString, bool>(signal, timeoutMs, onLine, current);
    case Payload::ThreeTexts: return watchTyped_<Sink, RyString, RyString, RyString>(signal, timeoutMs, onLine, current);
    }
    return false;
}

int AgentDriver::wait(const std::string& signal, const std::string& text, int timeoutMs)
{
    return waitFor_(signal, text, timeoutMs, true);
}

int AgentDriver::waitNew(const std::string& signal, const std::string& text, int timeoutMs)
{
    return waitFor_(signal, text, timeoutMs, false);
}

// The text is searched in the formatted line, not in single fields, so "true up" matches a flag of
// true followed by a text starting with "up". An empty text matches the first value, and a text
// with a line break matches nothing, since breaks have become blanks. The matching line is printed
// too.
int AgentDriver::waitFor_(const std::string& signal, const std::string& text, int timeoutMs, bool current)
{
    const std::optional<AgentSurface::Payload> payload = AgentSurface::signalPayload(signal);
    if (!payload)
        return usage_("unknown signal " + signal);
    const bool found = watch_(*payload, signal, timeoutMs, [this, &text](const std::string& line) {
        out_ << line << '\n' << std::flush;
        return line.find(text) != std::string::npos;
    }, current);
    if (found)
        return kFound;
    err_ << "timeout: no " << signal << " value containing \"" << text << "\" within " << timeoutMs << " ms\n";
    return kNotFound;
}

// The sink accepts whatever comes first, so this returns at once with a value already published,
// or otherwise with the first one published within the limit.
int AgentDriver::get(const std::string& signal, int timeoutMs)
{
    const std::optional<AgentSurface::Payload> payload = AgentSurface::signalPayload(signal);
    if (!payload)
        return usage_("unknown signal " + signal);
    const bool got = watch_(*payload, signal, timeoutMs, [this](const std::string& line) {
        out_ << line << '\n' << std::flush;
        return true;
    });
    if (got)
        return kFound;
    out_ << "timeout\n";
    err_ << "no " << signal << " value published in domain " << domain_ << " within " << timeoutMs << " ms\n";
    return kTimeout;
}
