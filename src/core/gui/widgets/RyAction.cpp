/*
 * Holds a menu command's state and announces its changes: the property hooks, setIcon and setMenu
 * all end in changed(), while trigger() may flip the check state before it emits triggered().
 */
#include "core/gui/widgets/RyAction.h"

#include "core/gui/widgets/RyMenu.h"

RyAction::RyAction(const RyString& text, RyObject* parent) : RyObject(parent)
{
    setText(text);
}

RyAction::~RyAction() = default;

void RyAction::onTextChanged(const RyString&) { changed(); }
void RyAction::onEnabledChanged(const bool&) { changed(); }
void RyAction::onCheckableChanged(const bool&) { changed(); }
void RyAction::onCheckedChanged(const bool&) { changed(); }
void RyAction::onSeparatorChanged(const bool&) { changed(); }

void RyAction::setIcon(const RyImage& image)
{
    icon_ = image;
    changed();
}

bool RyAction::hasIcon() const noexcept
{
    return icon_.width > 0 && icon_.height > 0 && !icon_.pixels.empty();
}

RyMenu* RyAction::menu() const noexcept
{
    // The cast holds because setMenu, which takes a RyMenu, is the one place that fills menu_.
    return static_cast<RyMenu*>(menu_.data());
}

void RyAction::setMenu(RyMenu* menu)
{
    menu_ = menu;
    changed();
}

void RyAction::trigger()
{
    if (!getEnabled()) {
        return;
    }
    // Listeners to the check change may destroy this action; the guard tells, so that no member is
    // touched afterwards.
    const RyAliveGuard self(this);
    if (getCheckable()) {
        setChecked(!getChecked());
        if (self.gone()) {
            return;
        }
    }
    triggered(getChecked());
}

void RyAction::triggered(bool checked)
{
    emitSignalByNameAndKey("triggered", RySignalKey::of(&RyAction::triggered), checked);
}

void RyAction::changed()
{
    emitSignalByNameAndKey("changed", RySignalKey::of(&RyAction::changed));
}
