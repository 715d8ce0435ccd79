/*
 * Turns the agent's JSON array of VPNs into flat rows and answers a view's questions about them.
 * fillHotspotModel rebuilds the row vector and works out the selected, active and connecting flags
 * once, so data only looks up stored values. An index carries just a row number, which hotspotAt
 * checks against the present rows, so one kept across a fill may name another VPN or none.
 */
#include "client/console/VpnHotspotListModel.h"

#include "client/common/HalvoVpnAgentProxy.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

VpnHotspotListModel::VpnHotspotListModel(RyObject* parent) : RyAbstractItemModel(parent) {}

VpnHotspotListModel::~VpnHotspotListModel() = default;

RyModelIndex VpnHotspotListModel::index(int row, int column, const RyModelIndex& /*parent*/) const
{
    if (row < 0 || column != 0 || row >= rowCount())
        return RyModelIndex();
    return RyModelIndex(row, 0, nullptr, this);
}

RyModelIndex VpnHotspotListModel::parent(const RyModelIndex& /*index*/) const
{
    return RyModelIndex();
}

int VpnHotspotListModel::rowCount(const RyModelIndex& /*parent*/) const
{
    return static_cast<int>(rows_.size());
}

int VpnHotspotListModel::columnCount(const RyModelIndex& /*parent*/) const
{
    return 1;
}

RyAny VpnHotspotListModel::data(const RyModelIndex& index, int role) const
{
    if (!index.isValid() || index.model() != this)
        return RyAny();
    const HotspotRow* row = hotspotAt(index.row());
    if (row == nullptr)
        return RyAny();
    switch (role) {
    case RyItemRole::Display:
        return RyAny(row->name);
    case 100:
        return RyAny(row->detail);
    case 101:
        return RyAny(row->id);
    case 102:
        return RyAny(row->active);
    case 103:
        return RyAny(row->selected);
    case 104:
        return RyAny(row->connecting);
    default:
        return RyAny();
    }
}

void VpnHotspotListModel::fillHotspotModel(const RyJsonArray& items, const RyString& selectedId,
                                           const RyString& activeId)
{
    // The two given ids are references still read after this clear, so a caller must not pass the
    // id held inside one of these rows.
    rows_.clear();
    for (const RyJsonValue& item : items) {
        if (!item.isObject())
            continue;
        const RyJsonObject object = item.toObject();
        HotspotRow row;
        row.id = halvo::jsonText(object, "id");
        const RyString name = halvo::jsonText(object, "name");
        // Must come before the comparisons below: an entry without an id is then matched as
        // selected, active or pending by its name.
        if (row.id.isEmpty())
            row.id = name;
        row.name = !name.isEmpty() ? name : (!row.id.isEmpty() ? row.id : RyString("Unnamed VPN"));
        RyString owner = halvo::jsonText(object, "ownerLabel");
        if (owner.isEmpty())
            owner = halvo::jsonText(object, "owner");
        row.detail = halvo::jsonText(object, "subnet");
        if (!owner.isEmpty())
            row.detail = row.detail.isEmpty() ? RyString("User ") + owner : row.detail + "  |  User " + owner;
        row.selected = row.id == selectedId;
        row.active = row.id == activeId;
        row.connecting = !pendingHotspotId.isEmpty() && pendingHotspotId == row.id && !row.active;
        rows_.push_back(std::move(row));
    }
    modelReset();
}

const HotspotRow* VpnHotspotListModel::hotspotAt(int row) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size())
        return nullptr;
    return &rows_[static_cast<std::size_t>(row)];
}
