// TableViewHarness: a table view over a grid model on the fake platform,
// with one-line event senders, and CountingEditorDelegate, a delegate that
// opens line edits (or plain widgets) and counts every editor call.
//
// Threads: the test's.
#pragma once

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyHeaderView.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RyStyledItemDelegate.h"
#include "core/gui/itemviews/RyTableView.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RyScrollBar.h"

#include "FakeGuiPlatform.h"
#include "GridTestModel.h"
#include "RecordingPainter.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Each override bumps its counter before doing anything else, so a call counts even when the
// editor's type leaves it nothing to do.
class CountingEditorDelegate : public RyStyledItemDelegate {
public:
    // lineEdits false: editors are plain widgets, so the view connects no
    // text signal and only a close writes.
    explicit CountingEditorDelegate(bool lineEdits = true) : lineEdits_(lineEdits) {}

    RyWidget* createEditor(RyWidget* parent, const RyItemPaintOption&, const RyModelIndex&) override
    {
        ++creates;
        // The factory wins over lineEdits_, and creates has already counted the call.
        if (factory)
            return factory(parent);
        if (lineEdits_)
            return new RyLineEdit(parent);
        return new RyWidget(parent);
    }
    void setEditorData(RyWidget* editor, const RyModelIndex& index) override
    {
        ++editorData;
        // A plain widget fails the cast and receives no text, though editorData still goes up.
        if (auto* line = dynamic_cast<RyLineEdit*>(editor))
            line->setText(index.model()->data(index, RyItemRole::Edit).toString());
    }
    void setModelData(RyWidget* editor, RyAbstractItemModel* model, const RyModelIndex& index) override
    {
        ++modelData;
        // writeValue is what gets written for an editor that is not a line edit; a line edit's own
        // text replaces it.
        RyString value = writeValue;
        if (auto* line = dynamic_cast<RyLineEdit*>(editor))
            value = line->getText();
        // With the harness's GridTestModel the text lands in written under the cell's row and
        // column.
        model->setData(index, RyAny(value), RyItemRole::Edit);
    }
    void updateEditorGeometry(RyWidget* editor, const RyItemPaintOption& option, const RyModelIndex&) override
    {
        ++geometry;
        editor->setGeometry(option.rect);
    }
    void paint(RyPainter* painter, const RyItemPaintOption& option, const RyModelIndex& index) override
    {
        ++paints;
        // Flags follow the position in the fixed order s, a, h: cell (2, 1) selected and hovered
        // gives "2,1sh".
        painted.push_back(std::to_string(index.row()) + "," + std::to_string(index.column()) + (option.selected ? "s" : "") +
                          (option.alternate ? "a" : "") + (option.hovered ? "h" : ""));
        (void)painter;
    }

    int creates = 0;
    int editorData = 0;
    int modelData = 0;
    int geometry = 0;
    int paints = 0;
    // Grows over successive paints, since nothing here empties it; a test that wants one pass
    // clears it first.
    std::vector<std::string> painted;
    RyString writeValue;
    // When set, makes the editors instead.
    std::function<RyWidget*(RyWidget*)> factory;

private:
    bool lineEdits_;
};

// Owns the whole set-up of one test. The senders build an event on the stack and pass it straight
// to view.event, so its effects on the view can be checked as soon as the call returns.
struct TableViewHarness {
    explicit TableViewHarness(int rows = 5, int columns = 3, int width = 400, int height = 300)
        : model(rows, columns)
    {
        view.resize(width, height);
        view.setModel(&model);
    }
    bool mouse(int type, int x, int y, RyMouseButton button = RyMouseButton::Left, bool ctrl = false,
               bool shift = false)
    {
        MouseEvent e(type, x, y, button, ctrl, shift, false);
        // The event starts out ignored, so a true result means that handling it in the view
        // accepted it. key and wheel do the same.
        e.ignore();
        view.event(&e);
        return e.isAccepted();
    }
    bool press(int x, int y, RyMouseButton button = RyMouseButton::Left, bool ctrl = false, bool shift = false)
    {
        // Sends the press alone; a full click needs a release sent through mouse() as well.
        return mouse(Event::MouseButtonPress, x, y, button, ctrl, shift);
    }
    bool key(int code, bool ctrl = false, bool shift = false, char16_t text = 0)
    {
        // text is the character the key types; the default 0 suits keys that produce none.
        KeyEvent e(code, ctrl, shift, false, text, false, Event::KeyPress);
        e.ignore();
        view.event(&e);
        return e.isAccepted();
    }
    bool wheel(int delta, bool shift = false, int x = 100, int y = 100)
    {
        WheelEvent e(x, y, delta, false, shift, false);
        e.ignore();
        view.event(&e);
        return e.isAccepted();
    }
    std::vector<std::string> paint()
    {
        // Dropping the old lines first makes the result hold this paint only. It is returned as a
        // copy, so the next paint does not change it.
        painter.clearLines();
        PaintEvent e(&painter, view.rect());
        view.event(&e);
        return painter.lines();
    }
    // Rows of the selection, in order.
    std::vector<int> selectedRows() const
    {
        std::vector<int> rows;
        // An index outside column 0 is encoded as a negative number, so a test expecting plain
        // rows notices it: row 2 in column 1 gives -102, while row 2 in column 0 gives 2.
        for (const RyModelIndex& index : view.selectionModel()->selectedIndexes())
            rows.push_back(index.column() == 0 ? index.row() : -100 - index.row());
        return rows;
    }
    // Out of range cells give an invalid index, as index() does.
    RyModelIndex cell(int row, int column) const { return model.index(row, column); }
    RyModelIndex current() const { return view.selectionModel()->currentIndex(); }
    // The view y of the middle of row `row` when unscrolled.
    int rowY(int row) const { return 6 + view.headerHeight() + row * view.rowHeight() + view.rowHeight() / 2; }

    // Members are built in this order and destroyed in reverse: the platform exists before the
    // view and outlasts it, and so does the model, whose address the view was given.
    FakeGuiPlatform platform;
    GridTestModel model;
    RyTableView view;
    RecordingPainter painter;
};
