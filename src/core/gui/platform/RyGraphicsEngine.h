// RyGraphicsEngine (also RyGdiPlusEngine, the name the platform code
// uses): the process-wide start-up of the drawing engine, which on this
// system is the font system (core/platform/gui/FontSystem.h) every text
// layout and metric rests on. The platform integration starts it in
// initialize and shuts it down in shutdown.
//
// start() does the work once: a second call while started does nothing.
// When fontconfig cannot load its configuration it throws
// std::runtime_error("Failed to initialize GDI+") (the text start-up
// failure reports match) and stays stopped. shutdown() stops a started
// engine (the font map and configuration go; fontconfig's process state
// stays, FontSystem.h says why); it is harmless when stopped, and start()
// works again after it. The destructor stops nothing: caches of cairo and
// Pango may still hold fonts at exit.
//
// Threads: the GUI thread (the one that starts it).
#pragma once

class RyGraphicsEngine {
public:
    static RyGraphicsEngine& instance();
    ~RyGraphicsEngine();
    RyGraphicsEngine(const RyGraphicsEngine&) = delete;
    RyGraphicsEngine& operator=(const RyGraphicsEngine&) = delete;

    void start();
    void shutdown() noexcept;
    bool started() const noexcept { return started_; }

private:
    RyGraphicsEngine() = default;
    bool started_ = false;
};

using RyGdiPlusEngine = RyGraphicsEngine;
