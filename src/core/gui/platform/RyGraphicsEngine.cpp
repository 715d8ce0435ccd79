/*
 * Starts and stops the font system behind one flag, so repeated calls in either direction do
 * nothing.
 */
#include "core/gui/platform/RyGraphicsEngine.h"

#include "core/base/RyLogStream.h"
#include "core/platform/gui/FontSystem.h"

#include <stdexcept>
#include <string>

namespace {

constexpr const char* kRyGraphicsEngineCategory = "ry.core.gui.rygraphicsengine";

}  // namespace

RyGraphicsEngine& RyGraphicsEngine::instance()
{
    static RyGraphicsEngine engine;
    return engine;
}

RyGraphicsEngine::~RyGraphicsEngine() = default;

void RyGraphicsEngine::start()
{
    if (started_) {
        return;
    }
    std::string reason;
    if (!ry::plat::gui::FontSystem::instance().start(&reason)) {
        RY_LOG_ERROR(kRyGraphicsEngineCategory) << "font system: " << reason;
        throw std::runtime_error("Failed to initialize GDI+");
    }
    // Set only after the font system has started: the throw above leaves it false, so a later
    // start() tries again and shutdown() has nothing to undo.
    started_ = true;
}

void RyGraphicsEngine::shutdown() noexcept
{
    if (!started_) {
        return;
    }
    ry::plat::gui::FontSystem::instance().shutdown();
    started_ = false;
}
