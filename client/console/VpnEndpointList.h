// The endpoint list: its row record and model, its view, the delegate that
// paints its rows and the switch drawing it shares, one piece per header.
#pragma once

#include "client/console/VpnEndpointItemDelegate.h"
#include "client/console/VpnEndpointListModel.h"
#include "client/console/VpnEndpointListView.h"
#include "client/console/VpnToggleSwitch.h"
