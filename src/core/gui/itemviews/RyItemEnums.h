// The small enumerations every item model, view and proxy shares. The
// numeric values are part of the models' interface: derived models and views
// pass them as plain ints, and roles from 100 on belong to the model itself.
#pragma once

namespace RyItemRole {
enum : int {
    Display = 0,
    Image = 1,
    Edit = 2,
    ToolTip = 3,
    ModelSpecific = 100,
};
}

// Bits of the int answered by flags(); views open an editor only when both
// Editable and Enabled are set.
namespace RyItemFlag {
enum : int {
    Valid = 1,
    Editable = 2,
    Enabled = 4,
};
}

namespace RyOrientation {
enum : int {
    Horizontal = 0,
    Vertical = 1,
};
}

namespace RySortOrder {
enum : int {
    Ascending = 0,
    Descending = 1,
};
}

namespace RyCaseSensitivity {
enum : int {
    Insensitive = 0,
    Sensitive = 1,
};
}

// How a view shows a scroll bar: AsNeeded when the content does not fit.
namespace RyScrollBarPolicy {
enum : int {
    ScrollBarAsNeeded = 0,
    ScrollBarAlwaysOff = 1,
    ScrollBarAlwaysOn = 2,
};
}
