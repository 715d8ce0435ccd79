// RyGdiPlusEngine: the start-up state of the drawing engine. On X11 there is
// nothing to start: the flag alone remains, for code that asks whether the
// engine runs. shutdown() never throws.
#pragma once

class RyGdiPlusEngine {
public:
    static RyGdiPlusEngine& instance();
    ~RyGdiPlusEngine();
    void startup() noexcept { started_ = true; }
    void shutdown() noexcept { started_ = false; }
    bool started() const noexcept { return started_; }

private:
    RyGdiPlusEngine() = default;
    bool started_ = false;
};
