// RyNestedRun: a wait that keeps the GUI thread's loop running until
// finish(): window input, posted work and repaints go on meanwhile. Used
// where a call must answer only once the user decided (the tray's pop-up
// menu).
//
// On a pooled fiber the wait parks in an RyEventLoop; elsewhere it runs the
// GUI loop's passes itself (platform pump, posted work, repaint flush, the
// wait on the wake event and the window system's socket), or plain
// processEvents(true) under an application without a window system (made
// on the heap when the thread has none). It ends early when the
// application quits. finish() may come from any
// callback the loop runs; the object must outlive run().
//
// Threads: the GUI thread.
#pragma once

#include <memory>

class RyEventLoop;

class RyNestedRun {
public:
    RyNestedRun();
    ~RyNestedRun();
    RyNestedRun(const RyNestedRun&) = delete;
    RyNestedRun& operator=(const RyNestedRun&) = delete;

    void run();
    void finish();
    bool finished() const noexcept { return finished_; }

private:
    bool finished_ = false;
    std::unique_ptr<RyEventLoop> loop_;
};
