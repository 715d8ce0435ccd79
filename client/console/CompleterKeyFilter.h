// CompleterKeyFilter: offers the key presses of a line edit to a completer
// before the edit sees them. A line edit takes every key while it has the
// focus, so without this Tab, Return, Up, Down and Escape would never reach
// the completer's pop-up; keys the completer does not take go on to the
// edit unchanged.
//
// Installed as an event filter of the edit; a child of the edit, so it goes
// with it. Holds the completer weakly: once it is gone, every key passes.
//
// Threads: the GUI thread, with the edit.
#pragma once

#include "core/object/RyObject.h"
#include "core/object/RyPointer.h"

class RyCompleter;
class RyLineEdit;

class CompleterKeyFilter : public RyObject {
public:
    RY_OBJECT_CLASS(CompleterKeyFilter, RyObject)

    // Makes the filter a child of `edit` and installs it there; nothing
    // when either is null.
    static CompleterKeyFilter* attach(RyLineEdit* edit, RyCompleter* completer);

    bool eventFilter(RyObject* watched, RyEvent* event) override;

private:
    CompleterKeyFilter(RyLineEdit* edit, RyCompleter* completer);

    RyPointer<RyCompleter> completer_;
};
