/*
 * Keeps one process-wide list of observer pointers and calls them when an application comes or
 * goes. Registration edits the list under its mutex; a notification copies the list under that
 * mutex, lets go, and calls the observers from the copy.
 */
#include "core/runtime/RuntimeObserver.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct ObserverRegistry {
    std::mutex mutex;
    std::vector<RuntimeObserver*> observers;
};

// Never freed: applications may be destroyed while static destructors run.
ObserverRegistry& registry()
{
    static ObserverRegistry* const instance = new ObserverRegistry;
    return *instance;
}

// The mutex is free again once the copy is returned. std::mutex is not recursive, so calling
// observers under it would block one that calls addObserver or removeObserver.
std::vector<RuntimeObserver*> snapshot()
{
    ObserverRegistry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.observers;
}

}  // namespace

RuntimeObserver::~RuntimeObserver() = default;

void RuntimeObserver::addObserver(RuntimeObserver* observer)
{
    if (observer == nullptr) {
        return;
    }
    ObserverRegistry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    // A second entry would make the observer hear each event twice.
    if (std::find(r.observers.begin(), r.observers.end(), observer) == r.observers.end()) {
        r.observers.push_back(observer);
    }
}

void RuntimeObserver::removeObserver(RuntimeObserver* observer)
{
    ObserverRegistry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.observers.erase(std::remove(r.observers.begin(), r.observers.end(), observer), r.observers.end());
}

std::size_t RuntimeObserver::observerCount()
{
    ObserverRegistry& r = registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    return r.observers.size();
}

void RuntimeObserver::notifyCreated(RyCoreApplication* application, const RuntimeDescriptor& descriptor)
{
    for (RuntimeObserver* observer : snapshot()) {
        if (observer != nullptr) {
            observer->runtimeCreated(application, descriptor);
        }
    }
}

void RuntimeObserver::notifyDestroyed(const RuntimeDescriptor& descriptor)
{
    // An observer removed during this round is still called if its turn in the copy has not come
    // yet.
    for (RuntimeObserver* observer : snapshot()) {
        if (observer != nullptr) {
            observer->runtimeDestroyed(descriptor);
        }
    }
}
