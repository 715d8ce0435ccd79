// The modifier state that belongs to the input event being handled: a
// widget asks isShiftDown() at a press and gets the Shift state the window
// system reported with that very press (the X ButtonPress's state mask),
// not the keyboard's state at the time the handler happens to run, which
// may already include a later release.
//
// The GUI thread's delivery of each posted pointer and key record opens a
// DeliveredInputModifiers for the handler's duration; scopes nest, the
// innermost answers. Outside every scope no event is being handled and
// isShiftDown() answers false.
//
// Threads: per thread (the state is thread-local); no locks.
#pragma once

namespace ry::plat::gui {

// Shift in the state of the input event this thread is delivering now.
bool isShiftDown() noexcept;

class DeliveredInputModifiers {
public:
    explicit DeliveredInputModifiers(bool shift) noexcept;
    ~DeliveredInputModifiers();
    DeliveredInputModifiers(const DeliveredInputModifiers&) = delete;
    DeliveredInputModifiers& operator=(const DeliveredInputModifiers&) = delete;

private:
    const DeliveredInputModifiers* outer_;
    bool shift_;

    friend bool isShiftDown() noexcept;
};

}  // namespace ry::plat::gui
