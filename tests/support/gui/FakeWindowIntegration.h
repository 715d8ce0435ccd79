// A platform integration without a display whose windows only record what
// they were asked: title, flags, shown state, icons, size, enabled flag and
// destruction. Every window it made stays in `windows` (the record outlives
// the window object). Painters are recording painters whose lines land in
// `frames`, one entry per painter.
//
// Threads: the test's.
#pragma once

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/platform/RyImagePlatformImage.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/platform/RyPlatformWindowCallbacks.h"
#include "core/gui/platform/RyRecordingPainter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ry::test {

// State shared by a Window and the integration's list through a shared_ptr. The window writes to
// it and the test reads it, or changes it to steer what the window's getters answer.
struct FakeWindowRecord {
    RyString title;
    RyPlatformWindowFlags flags;
    RyPlatformWindowCallbacks callbacks;
    RyPlatformSize size;
    bool shown = false;
    bool destroyed = false;  // destroy() was called
    bool enabled = true;
    int showCalls = 0;
    int activations = 0;
    RyPoint position;
    bool moved = false;
    int iconCalls = 0;
    std::vector<ry::plat::gui::NativeIcon> icons;
    int frameCalls = 0;  // setFrame, with the last frame asked for
    // Kept apart from `flags`, which stays as given at creation, so a test can compare the two.
    RyPlatformWindowFlags frame;
    void* handle = nullptr;
};

class FakeWindowIntegration : public RyPlatformIntegration {
public:
    class Window : public RyPlatformWindow {
    public:
        Window(std::shared_ptr<FakeWindowRecord> record) : record_(std::move(record)) {}
        // Dropping the window without an explicit destroy() still marks the record destroyed; a
        // second call changes nothing.
        ~Window() override { destroy(); }
        void show() override
        {
            record_->shown = true;
            // Counts repeated calls too, and hide() leaves it alone: show, hide, show ends with
            // shown true and showCalls 2.
            ++record_->showCalls;
        }
        void hide() override { record_->shown = false; }
        void update() override {}
        // Only the record changes; no callback is fired, so a test that needs the resize reported
        // must invoke the stored callbacks itself.
        void resize(int width, int height) override { record_->size = RyPlatformSize(width, height); }
        void move(int x, int y) override
        {
            record_->position = RyPoint(x, y);
            // Tells a move to the default position apart from no move at all.
            record_->moved = true;
        }
        void setEnabled(bool enabled) override { record_->enabled = enabled; }
        bool isEnabled() const override { return record_->enabled; }
        void activate() override { ++record_->activations; }
        void setTitle(const RyString& title) override { record_->title = title; }
        void setFrame(const RyPlatformWindowFlags& flags) override
        {
            ++record_->frameCalls;
            record_->frame = flags;
        }
        void destroy() override { record_->destroyed = true; }
        // Answers null once destroyed, while the record keeps the old value so the test can still
        // identify the window.
        void* nativeHandle() const override { return record_->destroyed ? nullptr : record_->handle; }
        Origin clientScreenOrigin() const override { return {}; }
        RyPlatformSize clientSize() const override { return record_->size; }
        void setIcons(const std::vector<ry::plat::gui::NativeIcon>& icons) override
        {
            ++record_->iconCalls;
            record_->icons = icons;
        }

    private:
        std::shared_ptr<FakeWindowRecord> record_;
    };

    class Painter : public RyRecordingPainter {
    public:
        explicit Painter(std::vector<std::vector<std::string>>* frames) : frames_(frames) {}
        // The lines are added on destruction, so frames are ordered by when painters end, not by
        // when they were made. The list is held by plain pointer and must outlive the painter.
        ~Painter() override { frames_->push_back(operations()); }

    private:
        std::vector<std::vector<std::string>>* frames_;
    };

    void initialize(RyGuiApplication*) override {}
    void shutdown() override {}
    std::unique_ptr<RyPlatformWindow> createWindow(const RyString& title, int width, int height,
                                                   const RyPlatformWindowCallbacks& callbacks,
                                                   const RyPlatformWindowFlags& flags) override
    {
        // Checked before anything is recorded, so a refused window leaves no entry in `windows`.
        // With windowsLeft at 2, two calls succeed and count it down to 0, and the third returns
        // null.
        if (windowsLeft == 0) {
            return nullptr;
        }
        // A negative value is never decremented, which keeps the default of -1 unlimited.
        if (windowsLeft > 0) {
            --windowsLeft;
        }
        auto record = std::make_shared<FakeWindowRecord>();
        record->title = title;
        record->flags = flags;
        // A copy stays in the record, letting the test play the window system and call into the
        // code under test.
        record->callbacks = callbacks;
        record->size = clientSizeZero ? RyPlatformSize() : RyPlatformSize(width, height);
        // A made-up, non-null value that must never be dereferenced. The first window gets 0x1000
        // and the second 0x1001; values stay distinct as long as no entry is removed from
        // `windows`, since they derive from its size before the push.
        record->handle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1000 + windows.size()));
        windows.push_back(record);
        return std::make_unique<Window>(record);
    }
    std::unique_ptr<RyPlatformPainter> createPainter() override
    {
        // Lets a test exercise the path where no painter can be had; nothing is added to `frames`
        // then.
        if (!makePainters) {
            return nullptr;
        }
        // The painter points into this integration, so it must be gone before the integration is.
        return std::make_unique<Painter>(&frames);
    }
    std::unique_ptr<RyPlatformImage> createImage(const RyPlatformSize& size, int format) override
    {
        return std::make_unique<RyImagePlatformImage>(size, format);
    }
    int processEvents() override { return 0; }
    void wakeUp() override {}
    RyList<RyString> screens() override { return {RyString("Primary Display")}; }
    RyString clipboardText(std::size_t, bool*) override { return RyString(); }
    void setClipboardText(const RyString&) override {}
    const char* name() const override { return "fake-window"; }

    std::vector<std::shared_ptr<FakeWindowRecord>> windows;
    std::vector<std::vector<std::string>> frames;
    bool makePainters = true;
    bool clientSizeZero = false;  // windows report 0 x 0 until resized
    // How many more windows it makes; then every createWindow answers null
    // (a window the system refuses). Negative: no limit.
    int windowsLeft = -1;
};

// A GUI application over a FakeWindowIntegration, for one test.
struct FakeWindowApp {
    // Does not own: the factory hands ownership on with the returned pointer, so this is usable
    // only while that integration lives. It is null until the factory has run.
    FakeWindowIntegration* integration = nullptr;
    std::unique_ptr<RyGuiApplication> app;
    FakeWindowApp()
    {
        // The factory captures this and writes the member above, so the struct must stay at the
        // same address for as long as the factory may be called.
        app = std::make_unique<RyGuiApplication>([this] {
            auto made = std::make_unique<FakeWindowIntegration>();
            // Taken before the move below, which leaves `made` empty.
            integration = made.get();
            return std::unique_ptr<RyPlatformIntegration>(std::move(made));
        });
    }
};

}  // namespace ry::test
