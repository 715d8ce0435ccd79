// Desktop notifications: the org.freedesktop.Notifications service on a
// D-Bus session bus, spoken to through sd-bus without ever blocking.
//
// SessionBusNotifier connects on its first notify: to the given address, or
// to the one DBUS_SESSION_BUS_ADDRESS names. It asks the service's
// capabilities once (GetCapabilities) and holds notifications back until
// that answer came, so a body can be sent in the form the server reads:
// where the server lists "body-markup" the body's "&", "<" and ">" are
// escaped (a body is always plain text here, never markup of our own).
// Every call is asynchronous; the owner watches fileDescriptor() for
// waitInterest() and calls process() when it is ready.
//
// A call the service has not answered within the call time-out (25 s
// unless given) fails like an error answer once process() runs at or after
// nextDeadlineUs(), so a stuck service never keeps a call out for ever.
//
// Failures (no address, no bus, no service, an error answer, a time-out)
// make the done callback see 0 and leave one line in warning(); the first failure's
// line is kept and reported once (takeWarning).
//
// Threads: one thread at a time (the GUI thread). Done callbacks run inside
// notify (when it fails at once) or at the end of process, never inside the
// bus's own dispatch, so a callback may delete the notifier.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ry::plat::gui {

struct NotificationRequest {
    std::string appName;
    std::uint32_t replacesId = 0;
    std::string icon;     // a theme icon name, or empty
    std::string summary;  // plain text
    std::string body;     // plain text
    std::int32_t timeoutMs = -1;  // -1: the server's default; 0: never expires
};

// The notification seam the tray icon talks to; tests record requests.
class Notifier {
public:
    using Done = std::function<void(std::uint32_t id)>;  // the server's id, 0 on failure
    virtual ~Notifier() = default;
    virtual void notify(const NotificationRequest& request, Done done) = 0;
};

// The body as the server should read it: escaped when it reads markup.
std::string notificationBody(const std::string& plain, bool serverReadsMarkup);

class SessionBusNotifier : public Notifier {
public:
    static constexpr std::uint64_t kDefaultCallTimeoutUs = 25'000'000;

    // An empty address: the user's session bus. callTimeoutUs 0: the
    // default.
    explicit SessionBusNotifier(std::string address = {}, std::uint64_t callTimeoutUs = 0);
    ~SessionBusNotifier() override;
    SessionBusNotifier(const SessionBusNotifier&) = delete;
    SessionBusNotifier& operator=(const SessionBusNotifier&) = delete;

    void notify(const NotificationRequest& request, Done done) override;

    // The bus connection's descriptor, -1 while there is none.
    int fileDescriptor() const noexcept;
    // kWaitReadable / kWaitWritable (WaitHandle.h) the connection waits for.
    std::uint32_t waitInterest() const noexcept;
    // Microseconds until the earliest call times out (0: due now), or -1
    // when no call is out.
    std::int64_t nextDeadlineUs() const noexcept;
    // Runs what the connection has ready (answers, queued writes); false
    // when the connection is gone.
    bool process();
    // The first failure's line, once; empty afterwards and before.
    std::string takeWarning();

    bool capabilitiesKnown() const noexcept { return capabilitiesKnown_; }
    bool serverReadsMarkup() const noexcept { return bodyMarkup_; }

    struct CallKey {
        SessionBusNotifier* owner = nullptr;
        std::uint64_t ticket = 0;
    };
    // sd-bus reply handlers.
    void onCapabilities_(void* message);
    void onNotifyReply_(void* message, std::uint64_t ticket);

private:
    struct Pending {
        NotificationRequest request;
        Done done;
    };
    bool connect_();
    void sendNotify_(Pending pending);
    void fail_(const std::string& line);
    void failAll_(const std::string& line);
    void runCompletions_();

    std::string address_;
    std::uint64_t callTimeoutUs_ = kDefaultCallTimeoutUs;
    struct Bus;
    std::unique_ptr<Bus> bus_;
    bool triedConnect_ = false;
    bool capabilitiesAsked_ = false;
    bool capabilitiesKnown_ = false;
    bool bodyMarkup_ = false;
    bool warned_ = false;
    std::string warning_;
    std::deque<Pending> waiting_;  // held until the capabilities are known
    std::uint64_t nextTicket_ = 1;
    struct InFlight;
    std::deque<std::unique_ptr<InFlight>> inFlight_;
    // Slots whose handlers may still be on the stack; freed by process().
    std::deque<std::unique_ptr<InFlight>> retired_;
    std::vector<std::pair<Done, std::uint32_t>> completions_;  // run after processing
    int dispatching_ = 0;  // sd_bus_process calls on the stack
    bool broken_ = false;  // the bus failed inside its processing
};

}  // namespace ry::plat::gui
