// FilterPusher: writes the "Filtering" form into the local agent's remote
// configuration, one "setRemoteConfig" call per key, ten keys in a fixed
// order:
//   "filter/protocol", "filter/forward_mode", "filter/src_ip",
//   "filter/dst_ip", "filter/port_min", "filter/port_max", "vpn/full_mode",
//   "vpn/range_mode", "vpn/allowed_ranges", "vpn/blocked_ranges".
// While "Filtering active" is not checked (or a widget is absent) the
// neutral values go instead: "0", "0", "", "", "0", "65535", "false", "0",
// "", "". IP texts go as typed (the agent refuses malformed ones without
// failing); the range texts as the rules editor normalised them.
//
// Nothing is sent unless the link reads bound, connected and not resetting
// the form and the "Filtering active" check box exists; nothing is queued
// then either.
//
// One push at a time. Every write waits for the agent in a nested loop,
// and a change of the form during that wait asks for another push. Such a
// request only sets the "again" flag; when the running push ends it starts
// over once, so the agent ends with the form's latest values and never
// with an older push finishing last. Each value is read when its key is
// written. A push stops before the next key when the binding or its
// generation changed, or the link is no longer ready. When the agent
// answers at once this is the same as pushing on every change.
//
// References: the console's state and widget record (or, for tests, a link
// reader, a writer and a widget record) are held for the pusher's life; the
// record's fields are read at each push, so widgets built later are seen. Widgets deleted during a
// wait read as absent. The pusher may be destroyed by something that runs
// during a wait: the running push then returns without touching it.
//
// Threads: the GUI thread.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <memory>

struct ConsoleSessionState;
struct ConsoleUi;
class RyCheckBox;
class RyComboBox;
class RyLineEdit;
class RySpinBox;

// The form's widgets the push reads; any may be null.
struct FilterFormWidgets {
    RyCheckBox* filteringActiveCheck = nullptr;
    RyComboBox* protocolCombo = nullptr;
    RyComboBox* forwardModeCombo = nullptr;
    RyLineEdit* sourceIpEdit = nullptr;
    RyLineEdit* destinationIpEdit = nullptr;
    RySpinBox* portMinSpin = nullptr;
    RySpinBox* portMaxSpin = nullptr;
    RyCheckBox* routeAllCheck = nullptr;
    RyComboBox* rangeModeCombo = nullptr;
    RyLineEdit* allowRangesEdit = nullptr;
    RyLineEdit* blockRangesEdit = nullptr;
};

class FilterPusher {
public:
    // What the push needs of the console's agent link, read afresh before
    // every key.
    struct LinkState {
        // Identity of the agent proxy; null while unbound.
        const void* binding = nullptr;
        // Raised by the link on every bind and loss.
        std::uint64_t generation = 0;
        bool backendConnected = false;
        bool filterResetInProgress = false;
    };
    using LinkReader = std::function<LinkState()>;
    // setRemoteConfig(key, value) on the bound agent with its time-out; the
    // result is not looked at.
    using ConfigWriter = std::function<void(const RyString& key, const RyString& value)>;

    using WidgetReader = std::function<FilterFormWidgets()>;

    static constexpr int kKeyCount = 10;
    // The keys in writing order.
    static const char* keyAt(int position) noexcept;

    // The console's own: the state's agent proxy (setRemoteConfig with the
    // agent call time-out, the proxy kept alive by a copy during the call),
    // its link flags and binding generation, and the form fields of `ui`.
    FilterPusher(const ConsoleSessionState& state, const ConsoleUi& ui);
    FilterPusher(LinkReader link, ConfigWriter writer, WidgetReader widgets);
    // `widgets` by reference.
    FilterPusher(LinkReader link, ConfigWriter writer, const FilterFormWidgets& widgets);
    ~FilterPusher();
    FilterPusher(const FilterPusher&) = delete;
    FilterPusher& operator=(const FilterPusher&) = delete;

    // The entry the form's change handlers and the link call: pushes now,
    // or, during a push, marks that one more is wanted.
    void pushFilterSettings();

    bool isPushing() const noexcept { return running_; }

private:
    // The record's widgets held weakly for one push.
    struct WidgetRefs;

    bool ready_(const LinkState& state) const;
    // One pass over the ten keys; false when the pusher was destroyed
    // during a wait.
    bool pushOnce_(const std::shared_ptr<bool>& alive);
    static RyString valueAt_(const WidgetRefs& widgets, int position);

    LinkReader link_;
    ConfigWriter writer_;
    WidgetReader widgets_;
    bool running_ = false;
    bool again_ = false;
    // Cleared by the destructor; a push waiting in a nested loop checks it.
    std::shared_ptr<bool> alive_;
};
