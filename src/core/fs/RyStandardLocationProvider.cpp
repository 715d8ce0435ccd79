/*
 * Defines the interface's virtual destructor out of line, which anchors its vtable here.
 */
#include "core/fs/RyStandardLocationProvider.h"

RyStandardLocationProvider::~RyStandardLocationProvider() = default;
