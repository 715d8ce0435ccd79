// RyPlatformPainter: a RyPainter bound to a native surface for one frame.
//
// The owner of a frame calls, in order: begin (the paint event: surface,
// size, the rectangle to repaint), pushClip of that rectangle, the
// drawing, popClip, flush (the frame is complete), end (a complete frame
// becomes visible), present (visible if not yet, then everything begin
// bound is released), and destroys the painter. A platform painter still
// bound when its owner lets go is presented first: owners hold it through
// RyOwnedPlatformPainter, whose deleter presents, then deletes.
//
// The platform integration's createPainter makes one per frame, unbound.
// Threads: the GUI thread, one frame at a time.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/painting/RyPainter.h"

#include <memory>

class RyPlatformPainter : public RyPainter {
public:
    virtual void begin(const RyPlatformPaintEvent& target) = 0;
    virtual void present() = 0;
    virtual void end() = 0;
};

struct RyPlatformPainterDeleter {
    void operator()(RyPlatformPainter* painter) const
    {
        if (painter != nullptr) {
            painter->present();
            delete painter;
        }
    }
};

using RyOwnedPlatformPainter = std::unique_ptr<RyPlatformPainter, RyPlatformPainterDeleter>;
