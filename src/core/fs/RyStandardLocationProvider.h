// The system's standard folders by provider number, for RyStandardPaths.
//
// An abstract interface without state; RyStandardPaths::provider holds the
// process-wide implementation (RyLinuxStandardLocationProvider). Safe on any
// thread.
#pragma once

#include "core/types/RyString.h"

class RyStandardLocationProvider {
public:
    virtual ~RyStandardLocationProvider();

    // The folder of `providerNumber` as the system gives it (UTF-8); empty
    // text when the system cannot answer. Numbers the provider does not
    // define answer the desktop folder.
    virtual RyString location(int providerNumber) const = 0;

    // `path` in the given form: forms 0 to 3 turn every '\' into '/' (Linux
    // has no long-path prefix to add or remove); any other form answers the
    // path unchanged.
    virtual RyString convertPath(const RyString& path, int form) const = 0;
};
