// VpnHotspotListModel: the VPN catalogue as a flat list model, one row per
// VPN in catalogue order, rebuilt as a whole from the agent's JSON array.
//
// Roles: 0 the shown name (text), 100 the detail line (text), 101 the VPN
// id (text), 102 active, 103 selected, 104 connecting (bools). Any other
// role, an invalid index or a row out of range answers an empty RyAny. The
// list is not editable: setData, headerData, sort and flags are the base's.
//
// Reading the JSON is lenient: elements that are not objects are skipped,
// a key of any type reads as its text (null "null", numbers in decimal,
// doubles "%f", objects and arrays empty), trimmed of space, tab, CR and LF;
// a missing key reads empty. The id is "id", else "name"; the name is
// "name", else the id, else "Unnamed VPN" (the list shows that text). The
// detail is "subnet", then "  |  User " and the owner ("ownerLabel", else
// "owner"), or "User " and the owner without a subnet. Ids compare byte for
// byte, so with both given ids empty every row without an id is selected
// and active.
//
// Threads: the GUI thread. Created without a parent; its owner deletes it.
#pragma once

#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyString.h"

#include <vector>

// One VPN of the catalogue, as of the last fill.
struct HotspotRow {
    RyString id;
    RyString name;
    RyString detail;
    bool selected = false;
    bool active = false;
    // The row is the pending one and not already active.
    bool connecting = false;
};

class VpnHotspotListModel : public RyAbstractItemModel {
public:
    RY_OBJECT_CLASS(VpnHotspotListModel, RyAbstractItemModel)

    explicit VpnHotspotListModel(RyObject* parent = nullptr);
    ~VpnHotspotListModel() override;

    RyModelIndex index(int row, int column, const RyModelIndex& parent = RyModelIndex()) const override;
    RyModelIndex parent(const RyModelIndex& index) const override;
    int rowCount(const RyModelIndex& parent = RyModelIndex()) const override;
    int columnCount(const RyModelIndex& parent = RyModelIndex()) const override;
    RyAny data(const RyModelIndex& index, int role = RyItemRole::Display) const override;

    // Replaces every row from `items` and emits "modelReset" once, also when
    // nothing changed. `pendingHotspotId` is read here only: setting it
    // shows nothing until the next fill.
    void fillHotspotModel(const RyJsonArray& items, const RyString& selectedId, const RyString& activeId);

    // The row's record; null for a row below 0 or not below the row count.
    // Valid until the next fill.
    const HotspotRow* hotspotAt(int row) const;

    // The VPN the console asked the agent to connect; empty when none. The
    // catalogue flow writes it.
    RyString pendingHotspotId;

private:
    std::vector<HotspotRow> rows_;
};
