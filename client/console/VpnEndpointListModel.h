// VpnEndpointListModel: the devices of the inspected VPN as a flat list
// model, one row per device in the order of the agent's JSON array, rebuilt
// as a whole on every fill.
//
// Roles: 0 the title (text), 100 the detail line (text), 101 the device id
// (text), 102 vpnEnabled, 103 controlOnline (bools). Any other role, an
// invalid index or a row out of range answers an empty RyAny; setData,
// headerData, sort and flags are the base's.
//
// Reading the JSON: elements that are not objects are skipped; texts as in
// the catalogue list (any type as its text, trimmed, missing empty); a flag
// is a bool as it is, a number true unless 0 (NaN true), anything else false
// (the text "true" included). The id is "id", else "clientId"; the title
// "machineName", else "username", else the id, else "Unknown device" (the
// list shows that text). The detail joins, with "  |  ", "platform", one
// address ("currentIp", else "reservedIp") and the user name when the
// machine name already is the title.
//
// Threads: the GUI thread. Created without a parent; its owner deletes it.
#pragma once

#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyString.h"

#include <vector>

// One device of the inspected VPN, as of the last fill.
struct EndpointRow {
    RyString id;
    RyString title;
    RyString detail;
    bool vpnEnabled = false;
    // Connected to the control service.
    bool controlOnline = false;
};

class VpnEndpointListModel : public RyAbstractItemModel {
public:
    RY_OBJECT_CLASS(VpnEndpointListModel, RyAbstractItemModel)

    explicit VpnEndpointListModel(RyObject* parent = nullptr);
    ~VpnEndpointListModel() override;

    RyModelIndex index(int row, int column, const RyModelIndex& parent = RyModelIndex()) const override;
    RyModelIndex parent(const RyModelIndex& index) const override;
    int rowCount(const RyModelIndex& parent = RyModelIndex()) const override;
    int columnCount(const RyModelIndex& parent = RyModelIndex()) const override;
    RyAny data(const RyModelIndex& index, int role = RyItemRole::Display) const override;

    // Replaces every row from `items` and emits "modelReset" once.
    void fillEndpointModel(const RyJsonArray& items);

    // The row's record; null for a row below 0 or not below the row count.
    // Valid until the next fill.
    const EndpointRow* endpointAt(int row) const;

private:
    std::vector<EndpointRow> rows_;
};
