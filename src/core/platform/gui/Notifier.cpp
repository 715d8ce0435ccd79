/*
 * Shows desktop notifications through asynchronous sd-bus calls that an outside event loop drives.
 * The first notify() connects and asks for the server's capabilities; requests queue until the
 * answer tells whether bodies need escaping, then each becomes its own Notify call. The loop waits
 * by fileDescriptor(), waitInterest() and nextDeadlineUs(), then calls process(), where replies
 * are matched to requests by ticket. Outcomes gather in completions_ and run as callbacks after
 * the sd-bus handlers have returned, with id 0 for a failure.
 */
#include "core/platform/gui/Notifier.h"

#include "core/platform/thread/WaitHandle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>
#include <poll.h>
#include <time.h>
#include <systemd/sd-bus.h>

namespace ry::plat::gui {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

std::string errorLine(sd_bus_message* message)
{
    const sd_bus_error* error = sd_bus_message_get_error(message);
    std::string line = "desktop notifications unavailable: ";
    line += error != nullptr && error->name != nullptr ? error->name : "error";
    if (error != nullptr && error->message != nullptr) {
        line += ": ";
        line += error->message;
    }
    return line;
}

}  // namespace

// Escapes in a single pass, so the ampersands it writes are not escaped again: R&D grows from 3 to
// 7 bytes. Working by bytes leaves UTF-8 intact, since the bytes of a multi-byte character are all
// 0x80 or above.
std::string notificationBody(const std::string& plain, bool serverReadsMarkup)
{
    if (!serverReadsMarkup) {
        return plain;
    }
    std::string out;
    out.reserve(plain.size());
    for (const char c : plain) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Owns the connection and the capabilities call made on it. Releasing the slot first cancels that
// call if it is still out; the bus is then flushed and closed.
struct SessionBusNotifier::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* capabilitiesSlot = nullptr;
    ~Bus()
    {
        sd_bus_slot_unref(capabilitiesSlot);
        sd_bus_flush_close_unref(bus);
    }
};

// One Notify call from sending until its reply has been handled. It lives behind a unique_ptr so
// that its address, and that of key, stays fixed when the containers move their elements.
// Releasing the slot cancels an unanswered call. notify() also uses an empty record just to hold
// an old slot.
struct SessionBusNotifier::InFlight {
    SessionBusNotifier* owner = nullptr;
    std::uint64_t ticket = 0;
    Done done;
    CallKey key;
    bool answered = false;
    sd_bus_slot* slot = nullptr;
    ~InFlight() { sd_bus_slot_unref(slot); }
};

SessionBusNotifier::SessionBusNotifier(std::string address, std::uint64_t callTimeoutUs)
    : address_(std::move(address)), callTimeoutUs_(callTimeoutUs == 0 ? kDefaultCallTimeoutUs : callTimeoutUs)
{
}

// Gives the time left until sd-bus needs process() even without traffic, such as for a call's
// time-out; -1 means there is no such moment. A deadline already passed gives 0 instead of
// wrapping around in the unsigned subtraction.
std::int64_t SessionBusNotifier::nextDeadlineUs() const noexcept
{
    if (bus_ == nullptr) {
        return -1;
    }
    std::uint64_t deadline = 0;
    if (sd_bus_get_timeout(bus_->bus, &deadline) < 0 || deadline == UINT64_MAX) {
        return -1;
    }
    // sd-bus deadlines are CLOCK_MONOTONIC microseconds.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    return deadline <= nowUs ? 0 : static_cast<std::int64_t>(deadline - nowUs);
}

SessionBusNotifier::~SessionBusNotifier()
{
    // Cancels the calls still out: their handlers never run.
    inFlight_.clear();
    // Slots go before the bus they belong to. Callbacks still queued are destroyed without being
    // called.
    retired_.clear();
    bus_.reset();
}

int SessionBusNotifier::fileDescriptor() const noexcept
{
    if (bus_ == nullptr) {
        return -1;
    }
    const int fd = sd_bus_get_fd(bus_->bus);
    return fd < 0 ? -1 : fd;
}

// sd-bus asks for writability only while it needs it, so the loop should read this again before
// each wait.
std::uint32_t SessionBusNotifier::waitInterest() const noexcept
{
    if (bus_ == nullptr) {
        return 0;
    }
    const int events = sd_bus_get_events(bus_->bus);
    std::uint32_t interest = 0;
    if (events > 0 && (events & POLLIN) != 0) {
        interest |= ry::plat::kWaitReadable;
    }
    if (events > 0 && (events & POLLOUT) != 0) {
        interest |= ry::plat::kWaitWritable;
    }
    return interest;
}

// Hands the line over and leaves an empty string, so a second call returns nothing new.
std::string SessionBusNotifier::takeWarning()
{
    std::string line;
    line.swap(warning_);
    return line;
}

void SessionBusNotifier::fail_(const std::string& line)
{
    // warned_ stays set after the line is taken, which limits a notifier to one warning however
    // many calls fail.
    if (!warned_) {
        warned_ = true;
        warning_ = line;
    }
}

// Ends every queued and sent request with id 0, without running any callback itself; the caller
// must see that runCompletions_() follows.
void SessionBusNotifier::failAll_(const std::string& line)
{
    fail_(line);
    for (Pending& pending : waiting_) {
        if (pending.done) {
            completions_.emplace_back(std::move(pending.done), 0);
        }
    }
    waiting_.clear();
    for (auto& call : inFlight_) {
        if (call->done) {
            completions_.emplace_back(std::move(call->done), 0);
        }
        // Moved, not destroyed, because one of these records may belong to the handler now
        // running.
        retired_.push_back(std::move(call));
    }
    inFlight_.clear();
    if (dispatching_ > 0) {
        // Inside the bus's own processing: process() drops it afterwards.
        broken_ = true;
    } else {
        retired_.clear();
        bus_.reset();
    }
}

// The first attempt decides for good: triedConnect_ is never cleared, so after a failed connection
// or a lost bus later calls fail at once.
bool SessionBusNotifier::connect_()
{
    if (bus_ != nullptr) {
        return true;
    }
    if (triedConnect_) {
        return false;
    }
    triedConnect_ = true;
    std::string address = address_;
    if (address.empty()) {
        const char* fromEnvironment = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address = fromEnvironment != nullptr ? fromEnvironment : "";
    }
    if (address.empty()) {
        fail_("desktop notifications unavailable: no session bus address");
        return false;
    }
    auto bus = std::make_unique<Bus>();
    int rc = sd_bus_new(&bus->bus);
    if (rc >= 0) {
        rc = sd_bus_set_address(bus->bus, address.c_str());
    }
    if (rc >= 0) {
        // Makes sd-bus say Hello to the bus daemon, which a daemon requires before it routes any
        // call.
        rc = sd_bus_set_bus_client(bus->bus, 1);
    }
    if (rc >= 0) {
        // A server that stays silent then ends the call with an error reply through the normal
        // handler, so no request waits forever.
        rc = sd_bus_set_method_call_timeout(bus->bus, callTimeoutUs_);
    }
    if (rc >= 0) {
        // Returns before the handshake has finished; a failure after this point shows up in
        // process().
        rc = sd_bus_start(bus->bus);
    }
    if (rc < 0) {
        fail_(std::string("desktop notifications unavailable: cannot connect to the session bus: ") +
              std::strerror(-rc));
        return false;
    }
    bus_ = std::move(bus);
    return true;
}

namespace {

int capabilitiesHandler(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    static_cast<SessionBusNotifier*>(userdata)->onCapabilities_(message);
    return 0;
}

// Goes by ticket instead of a record pointer, so onNotifyReply_() decides whether the call is
// still listed.
int notifyHandler(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto* call = static_cast<SessionBusNotifier::CallKey*>(userdata);
    call->owner->onNotifyReply_(message, call->ticket);
    return 0;
}

}  // namespace

// The callback may run before this returns, when the connection or the sending fails at once;
// otherwise it runs from process(). A request made before the capabilities are known is copied
// into the queue.
void SessionBusNotifier::notify(const NotificationRequest& request, Done done)
{
    if (!connect_()) {
        if (done) {
            done(0);
        }
        return;
    }
    if (capabilitiesKnown_) {
        sendNotify_(Pending{request, std::move(done)});
        if (dispatching_ == 0) {
            runCompletions_();
        }
        return;
    }
    waiting_.push_back(Pending{request, std::move(done)});
    // The question is already out, and its answer will send this request with the others.
    if (capabilitiesAsked_) {
        return;
    }
    capabilitiesAsked_ = true;
    if (bus_->capabilitiesSlot != nullptr) {
        // Its handler may be the one running now; freed after processing.
        auto old = std::make_unique<InFlight>();
        old->slot = bus_->capabilitiesSlot;
        old->answered = true;
        retired_.push_back(std::move(old));
        bus_->capabilitiesSlot = nullptr;
    }
    const int rc = sd_bus_call_method_async(bus_->bus, &bus_->capabilitiesSlot, kService, kPath, kInterface,
                                            "GetCapabilities", capabilitiesHandler, this, "");
    // Without the question no answer will come to empty the queue, so everything waiting has to
    // fail now.
    if (rc < 0) {
        failAll_(std::string("desktop notifications unavailable: ") + std::strerror(-rc));
        if (dispatching_ == 0) {
            runCompletions_();
        }
    }
}

void SessionBusNotifier::onCapabilities_(void* raw)
{
    auto* message = static_cast<sd_bus_message*>(raw);
    if (sd_bus_message_is_method_error(message, nullptr)) {
        // No service (yet): what waits is not shown, the next notify asks
        // again. The bus stays; this runs inside its processing.
        fail_(errorLine(message));
        // Cleared so that the next notify() repeats the question, by which time a service may have
        // started.
        capabilitiesAsked_ = false;
        std::deque<Pending> waiting;
        waiting.swap(waiting_);
        for (Pending& pending : waiting) {
            if (pending.done) {
                completions_.emplace_back(std::move(pending.done), 0);
            }
        }
        return;
    }
    char** capabilities = nullptr;
    // The call allocates both the array and its strings, so each string is freed in the loop and
    // the array after it.
    if (sd_bus_message_read_strv(message, &capabilities) >= 0 && capabilities != nullptr) {
        for (char** it = capabilities; *it != nullptr; ++it) {
            if (std::strcmp(*it, "body-markup") == 0) {
                bodyMarkup_ = true;
            }
            std::free(*it);
        }
        std::free(static_cast<void*>(capabilities));
    }
    // Set even when the list could not be read; bodyMarkup_ then keeps its value and bodies are
    // sent on that basis.
    capabilitiesKnown_ = true;
    std::deque<Pending> waiting;
    // Emptied into a local queue first, so the loop does not depend on what sending does to the
    // members.
    waiting.swap(waiting_);
    for (Pending& pending : waiting) {
        sendNotify_(std::move(pending));
    }
}

// Takes the request by value because its callback moves on, either into the in-flight record or
// straight to completions_ when sending fails.
void SessionBusNotifier::sendNotify_(Pending pending)
{
    if (bus_ == nullptr) {
        if (pending.done) {
            completions_.emplace_back(std::move(pending.done), 0);
        }
        return;
    }
    auto call = std::make_unique<InFlight>();
    call->owner = this;
    call->ticket = nextTicket_++;
    call->done = std::move(pending.done);
    // The record outlives its slot's handler: records leave the list only
    // in process(), after sd_bus_process returned.
    CallKey* key = &call->key;
    key->owner = this;
    key->ticket = call->ticket;
    const NotificationRequest& r = pending.request;
    const std::string body = notificationBody(r.body, bodyMarkup_);
    // The signature is application name, replaced id, icon, summary, body, actions, hints and
    // time-out. The two zeros are the element counts of the empty action and hint arrays.
    const int rc = sd_bus_call_method_async(bus_->bus, &call->slot, kService, kPath, kInterface, "Notify",
                                            notifyHandler, key, "susssasa{sv}i", r.appName.c_str(), r.replacesId,
                                            r.icon.c_str(), r.summary.c_str(), body.c_str(), 0, 0, r.timeoutMs);
    if (rc < 0) {
        fail_(std::string("desktop notifications unavailable: ") + std::strerror(-rc));
        if (call->done) {
            completions_.emplace_back(std::move(call->done), 0);
        }
        return;
    }
    // Adding the record after the call is in time, because replies are dispatched only by
    // sd_bus_process().
    inFlight_.push_back(std::move(call));
}

void SessionBusNotifier::onNotifyReply_(void* raw, std::uint64_t ticket)
{
    auto* message = static_cast<sd_bus_message*>(raw);
    Done done;
    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
        if ((*it)->ticket == ticket) {
            // Only marked as answered here: sd-bus is still inside this call's handler, so
            // process() removes the record later.
            done = std::move((*it)->done);
            (*it)->answered = true;
            break;
        }
    }
    std::uint32_t id = 0;
    if (sd_bus_message_is_method_error(message, nullptr)) {
        fail_(errorLine(message));
    } else if (sd_bus_message_read(message, "u", &id) < 0) {
        id = 0;
    }
    if (done) {
        // Queued instead of called, since a callback that destroyed the notifier here would free
        // the bus beneath sd-bus.
        completions_.emplace_back(std::move(done), id);
    }
}

void SessionBusNotifier::runCompletions_()
{
    // A callback may destroy this notifier: they run from a local list, and
    // nothing of this object is touched once the first has run.
    std::vector<std::pair<Done, std::uint32_t>> completions;
    completions.swap(completions_);
    for (auto& [done, id] : completions) {
        done(id);
    }
}

// Handles everything that is ready, then cleans up, then reports outcomes. False means there is no
// connection any more, so the descriptor obtained earlier must no longer be watched.
bool SessionBusNotifier::process()
{
    if (bus_ == nullptr) {
        return false;
    }
    bool alive = true;
    for (;;) {
        // Counts as dispatching while handlers may run; failAll_() checks this before freeing the
        // bus.
        ++dispatching_;
        const int rc = sd_bus_process(bus_->bus, nullptr);
        --dispatching_;
        // broken_ means a handler already failed every request and left the bus for this point; a
        // negative result means sd-bus itself gave up, and the requests are failed here.
        if (broken_ || rc < 0) {
            broken_ = false;
            if (rc < 0) {
                failAll_(std::string("desktop notifications unavailable: the session bus went away: ") +
                         std::strerror(-rc));
            }
            retired_.clear();
            bus_.reset();
            alive = false;
            break;
        }
        // A positive result means some work was done and more may wait, so only 0 ends the loop.
        if (rc == 0) {
            break;
        }
    }
    if (alive) {
        // Answered calls and retired slots go now that no handler runs.
        std::erase_if(inFlight_, [](const std::unique_ptr<InFlight>& call) { return call->answered; });
        retired_.clear();
    }
    // Must stay last: a callback may destroy this object, and the return value is a local for that
    // reason.
    runCompletions_();
    return alive;
}

}  // namespace ry::plat::gui
