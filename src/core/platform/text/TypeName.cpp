#include "core/platform/text/TypeName.h"

#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace ry::plat {

namespace {

// The cache is a fixed array of lock-free lists that only ever grow. A lock
// here could be held by a fiber that is then pre-empted while the thread's main
// fiber asks for a name; pushing with compare-and-swap never blocks anyone.
struct Entry {
    const std::type_info* info;
    std::string name;
    Entry* next;
};

constexpr std::size_t kBuckets = 256;
std::atomic<Entry*> buckets[kBuckets];

const Entry* findFrom(const Entry* e, const Entry* stop, const std::type_info& info)
{
    for (; e != stop; e = e->next) {
        // type_info equality compares the mangled names, so one type seen
        // through two shared objects still finds one entry.
        if (*e->info == info)
            return e;
    }
    return nullptr;
}

}  // namespace

std::string demangleTypeName(const char* mangled)
{
    if (mangled == nullptr)
        return std::string();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    if (status != 0 || !text)
        return std::string(mangled);
    return std::string(text.get());
}

const std::string& typeName(const std::type_info& info)
{
    std::atomic<Entry*>& bucket = buckets[info.hash_code() % kBuckets];
    Entry* head = bucket.load(std::memory_order_acquire);
    if (const Entry* found = findFrom(head, nullptr, info))
        return found->name;

    // Entries live until the process ends: callers keep the reference.
    auto* fresh = new Entry{&info, demangleTypeName(info.name()), head};
    while (!bucket.compare_exchange_weak(fresh->next, fresh, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
        // Another thread pushed meanwhile; it may have added this very type.
        if (const Entry* found = findFrom(fresh->next, head, info)) {
            delete fresh;
            return found->name;
        }
        head = fresh->next;
    }
    return fresh->name;
}

}  // namespace ry::plat
