// The VPN catalogue list: its row record and model, its view and the
// delegate that paints its rows, one class per header.
#pragma once

#include "client/console/VpnHotspotItemDelegate.h"
#include "client/console/VpnHotspotListModel.h"
#include "client/console/VpnHotspotListView.h"
