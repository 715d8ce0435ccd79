/*
 * Turns a JSON array of devices into a flat, one-column list that is read by role.
 * fillEndpointModel rebuilds rows_ and then signals the reset; index hands out positions, and data
 * looks them up through endpointAt. An index holds a position and no pointer to its record, so one
 * kept across a fill may stand for another device or for none.
 */
#include "client/console/VpnEndpointListModel.h"

#include "client/common/HalvoVpnAgentProxy.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

namespace {

// Puts the separator between parts only: "A" then "B" gives "A  |  B", and an empty detail simply
// takes the part. Pass no empty part, or a separator is left dangling at the end.
void appendEndpointDetail(RyString& detail, const RyString& part)
{
    detail = detail.isEmpty() ? part : detail + "  |  " + part;
}

}  // namespace

VpnEndpointListModel::VpnEndpointListModel(RyObject* parent) : RyAbstractItemModel(parent) {}

VpnEndpointListModel::~VpnEndpointListModel() = default;

RyModelIndex VpnEndpointListModel::index(int row, int column, const RyModelIndex& /*parent*/) const
{
    if (row < 0 || column != 0 || row >= rowCount())
        return RyModelIndex();
    return RyModelIndex(row, 0, nullptr, this);
}

RyModelIndex VpnEndpointListModel::parent(const RyModelIndex& /*index*/) const
{
    return RyModelIndex();
}

int VpnEndpointListModel::rowCount(const RyModelIndex& /*parent*/) const
{
    return static_cast<int>(rows_.size());
}

int VpnEndpointListModel::columnCount(const RyModelIndex& /*parent*/) const
{
    return 1;
}

RyAny VpnEndpointListModel::data(const RyModelIndex& index, int role) const
{
    // An index of another model could have a row that is in range here, so its model pointer is
    // compared too.
    if (!index.isValid() || index.model() != this)
        return RyAny();
    // The range is checked again because an index made before a fill may lie past the new end.
    const EndpointRow* row = endpointAt(index.row());
    if (row == nullptr)
        return RyAny();
    switch (role) {
    case RyItemRole::Display:
        return RyAny(row->title);
    case 100:
        return RyAny(row->detail);
    case 101:
        return RyAny(row->id);
    case 102:
        return RyAny(row->vpnEnabled);
    case 103:
        return RyAny(row->controlOnline);
    default:
        return RyAny();
    }
}

void VpnEndpointListModel::fillEndpointModel(const RyJsonArray& items)
{
    rows_.clear();
    for (const RyJsonValue& item : items) {
        if (!item.isObject())
            continue;
        const RyJsonObject object = item.toObject();
        EndpointRow row;
        row.id = halvo::jsonText(object, "id");
        if (row.id.isEmpty())
            row.id = halvo::jsonText(object, "clientId");
        const RyString machine = halvo::jsonText(object, "machineName");
        const RyString user = halvo::jsonText(object, "username");
        if (!machine.isEmpty())
            row.title = machine;
        else if (!user.isEmpty())
            row.title = user;
        else if (!row.id.isEmpty())
            row.title = row.id;
        else
            row.title = "Unknown device";
        row.detail = halvo::jsonText(object, "platform");
        RyString address = halvo::jsonText(object, "currentIp");
        if (address.isEmpty())
            address = halvo::jsonText(object, "reservedIp");
        if (!address.isEmpty())
            appendEndpointDetail(row.detail, address);
        // Without a machine name the user name already is the title. Platform P, address A,
        // machine M and user U give title M and detail "P  |  A  |  U"; without M the title is U
        // and the detail "P  |  A".
        if (!machine.isEmpty() && !user.isEmpty())
            appendEndpointDetail(row.detail, user);
        row.vpnEnabled = halvo::jsonBool(object, "vpnEnabled", false);
        row.controlOnline = halvo::jsonBool(object, "controlOnline", false);
        rows_.push_back(std::move(row));
    }
    // Sent after the loop, so whoever reacts reads finished rows. An empty array leaves an empty
    // list and still signals.
    modelReset();
}

const EndpointRow* VpnEndpointListModel::endpointAt(int row) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size())
        return nullptr;
    return &rows_[static_cast<std::size_t>(row)];
}
