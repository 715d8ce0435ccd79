// RuntimeObserver: told when an application of the process is created and
// destroyed.
//
// Observers are registered process-wide (addObserver) and not owned; a
// registered observer must outlive its registration. Notifications run on
// the thread that constructs or destroys the application, over a copy of the
// list taken under the registry's mutex, so an observer may add or remove
// observers (itself included) from inside a notification; the change holds
// from the next notification on.
#pragma once

#include "core/runtime/RuntimeDescriptor.h"

#include <cstddef>

class RyCoreApplication;

class RuntimeObserver {
public:
    virtual ~RuntimeObserver();
    // At the end of the application's construction.
    virtual void runtimeCreated(RyCoreApplication* application, const RuntimeDescriptor& descriptor) = 0;
    // From the application's destructor, after it left the process's tables,
    // with the same descriptor as at creation (unless role, label or tag
    // changed meanwhile).
    virtual void runtimeDestroyed(const RuntimeDescriptor& descriptor) = 0;

    // Registry; any thread. Null and duplicates are ignored by add; remove of
    // an unknown observer does nothing.
    static void addObserver(RuntimeObserver* observer);
    static void removeObserver(RuntimeObserver* observer);
    static std::size_t observerCount();

    // For RyCoreApplication: one call per observer, in registration order.
    static void notifyCreated(RyCoreApplication* application, const RuntimeDescriptor& descriptor);
    static void notifyDestroyed(const RuntimeDescriptor& descriptor);
};
