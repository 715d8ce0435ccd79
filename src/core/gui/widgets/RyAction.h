// RyAction: one command a menu shows as a row: text, enabled and check
// state, separator flag, an optional icon and an optional sub-menu.
//
// A plain object, not a widget. Every property follows the declared-property
// set rule (compare, store, hook, notify signal); each hook emits "changed"
// first, so a menu showing the action re-measures before the property's own
// notify signal runs. trigger() flips a checkable action and then emits
// "triggered" with the check state.
//
// The sub-menu is not owned and is held weakly: a sub-menu destroyed before
// its action reads null, and the row then opens nothing.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/painting/RyImage.h"
#include "core/gui/widgets/RyDeclaredProperty.h"
#include "core/object/RyPointer.h"

class RyMenu;

class RyAction : public RyObject {
public:
    RY_OBJECT_CLASS(RyAction, RyObject)

    RY_PROPERTY_HOOKED(RyString, Text, RyString())
    RY_PROPERTY_HOOKED(bool, Enabled, true)
    RY_PROPERTY_HOOKED(bool, Checkable, false)
    RY_PROPERTY_HOOKED(bool, Checked, false)
    RY_PROPERTY_HOOKED(bool, Separator, false)

public:
    // The text goes through setText, so a non-empty one emits "changed" and
    // "TextChanged" once here.
    explicit RyAction(const RyString& text = RyString(), RyObject* parent = nullptr);
    ~RyAction() override;

    const RyString& text() const noexcept { return getText(); }
    bool isEnabled() const noexcept { return getEnabled(); }
    bool isCheckable() const noexcept { return getCheckable(); }
    bool isChecked() const noexcept { return getChecked(); }
    bool isSeparator() const noexcept { return getSeparator(); }

    const RyImage& icon() const noexcept { return icon_; }
    // Stores the image and emits "changed".
    void setIcon(const RyImage& image);
    // Width and height above 0 and pixels present.
    bool hasIcon() const noexcept;

    // The sub-menu while it lives, else null.
    RyMenu* menu() const noexcept;
    // Stores the sub-menu (not owned) and emits "changed".
    void setMenu(RyMenu* menu);
    bool hasMenu() const noexcept { return menu() != nullptr; }

    // Nothing while disabled. Otherwise flips Checked when checkable (its set
    // path), then emits "triggered" with the check state.
    void trigger();

    // ---- signals ----------------------------------------------------------
    void triggered(bool checked);
    void changed();

private:
    RyImage icon_;
    RyPointer<RyObject> menu_;
};
