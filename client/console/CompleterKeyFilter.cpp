/*
 * Offers a line edit's key presses to its completer through an event filter that attach creates
 * and installs on the edit.
 */
#include "client/console/CompleterKeyFilter.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/itemviews/RyCompleter.h"
#include "core/gui/widgets/RyLineEdit.h"

CompleterKeyFilter::CompleterKeyFilter(RyLineEdit* edit, RyCompleter* completer)
    : RyObject(edit), completer_(completer)
{
}

CompleterKeyFilter* CompleterKeyFilter::attach(RyLineEdit* edit, RyCompleter* completer)
{
    if (edit == nullptr || completer == nullptr)
        return nullptr;
    auto* filter = new CompleterKeyFilter(edit, completer);
    edit->installEventFilter(filter);
    return filter;
}

bool CompleterKeyFilter::eventFilter(RyObject* /*watched*/, RyEvent* event)
{
    // Read again for each event; with no completer the event passes through unfiltered.
    RyCompleter* completer = completer_.data();
    if (completer == nullptr || event == nullptr || event->type() != Event::KeyPress)
        return false;
    auto* key = dynamic_cast<KeyEvent*>(event);
    // The completer's answer becomes the filter's, so a key it does not handle is left to the
    // edit.
    return key != nullptr && completer->handleKeyPress(key);
}
