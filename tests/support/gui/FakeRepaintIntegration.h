// A platform integration without a display for the paint and overlay
// tests: its repaint scheduler runs over a FakeRepaintHost, and every
// painter it makes is a recording painter whose lines land in `frames`
// (one entry per painter, kept after the painter is gone).
#pragma once

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/paint/RyRepaintScheduler.h"
#include "core/gui/platform/RyImagePlatformImage.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/platform/RyRecordingPainter.h"
#include "support/gui/FakeRepaintHost.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ry::test {

class FakeRepaintIntegration : public RyPlatformIntegration {
public:
    // Keeps its lines in the integration's frame list when it goes.
    class Painter : public RyRecordingPainter {
    public:
        Painter(std::vector<std::vector<std::string>>* frames, std::function<void()> onBegin)
            : frames_(frames), onBegin_(std::move(onBegin))
        {
        }
        ~Painter() override { frames_->push_back(operations()); }
        void begin(const RyPlatformPaintEvent& target) override
        {
            RyRecordingPainter::begin(target);
            began = target;
            if (onBegin_) {
                onBegin_();
            }
        }
        RyPlatformPaintEvent began;

    private:
        std::vector<std::vector<std::string>>* frames_;
        std::function<void()> onBegin_;
    };

    void initialize(RyGuiApplication*) override {}
    void shutdown() override {}
    std::unique_ptr<RyPlatformWindow> createWindow(const RyString&, int, int, const RyPlatformWindowCallbacks&,
                                                   const RyPlatformWindowFlags&) override
    {
        return nullptr;
    }
    std::unique_ptr<RyPlatformPainter> createPainter() override
    {
        if (!makePainters) {
            return nullptr;
        }
        auto painter = std::make_unique<Painter>(&frames, onBegin);
        lastPainter = painter.get();
        return painter;
    }
    std::unique_ptr<RyPlatformImage> createImage(const RyPlatformSize& size, int format) override
    {
        return std::make_unique<RyImagePlatformImage>(size, format);
    }
    int processEvents() override { return 0; }
    void wakeUp() override {}
    RyList<RyString> screens() override { return {RyString("Primary Display")}; }
    RyString clipboardText(std::size_t = kDefaultClipboardCap, bool* = nullptr) override { return RyString(); }
    void setClipboardText(const RyString&) override {}
    const char* name() const override { return "fake-repaint"; }
    RyRepaintScheduler* repaintScheduler() override { return &scheduler; }

    FakeRepaintHost host;
    RyRepaintScheduler scheduler{&host};
    bool makePainters = true;
    std::function<void()> onBegin;
    std::vector<std::vector<std::string>> frames;
    Painter* lastPainter = nullptr;  // valid only while its frame runs
};

// A GUI application over a FakeRepaintIntegration, for one test.
struct FakeRepaintApp {
    FakeRepaintIntegration* integration = nullptr;
    std::unique_ptr<RyGuiApplication> app;
    FakeRepaintApp()
    {
        app = std::make_unique<RyGuiApplication>([this] {
            auto made = std::make_unique<FakeRepaintIntegration>();
            integration = made.get();
            return std::unique_ptr<RyPlatformIntegration>(std::move(made));
        });
    }
};

}  // namespace ry::test
