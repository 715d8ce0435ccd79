/*
 * Opens a named shared mapping and settles whether its contents fit the caller's layout and type.
 * openOrThrow_ maps the memory, runs the test hook, then takes the "_init" mutex and, while
 * holding it, accepts the header, rejects it with an exception or has the layout initialise it.
 * The hook lives in process-wide storage behind a separate, ordinary mutex.
 */
#include "core/remote/ShmMappingBase.h"

#include "core/platform/ipc/IpcScope.h"
#include "core/platform/ipc/NamedMutex.h"
#include "core/remote/RuntimeCriticalHooks.h"
#include "core/remote/ShmLayouts.h"
#include "core/base/RyLogStream.h"

#include <mutex>
#include <stdexcept>
#include <string>

namespace ry::ipc {

namespace {

constexpr const char* kShmMappingCategory = "ry.core.remote.shmmappingbase";

// A function-local static is built on first use, so an open that runs during static initialisation
// still finds a constructed mutex.
std::mutex& hookMutex()
{
    static std::mutex m;
    return m;
}

detail::ShmOpenHook& hookStorage()
{
    static detail::ShmOpenHook hook;
    return hook;
}

// The hook is copied under the lock and called outside it, so a hook may open another mapping or
// replace itself without deadlocking on hookMutex().
void runOpenHook(const RyString& name, bool existed)
{
    detail::ShmOpenHook hook;
    {
        std::lock_guard<std::mutex> guard(hookMutex());
        hook = hookStorage();
    }
    if (hook)
        hook(name, existed);
}

// Why an open failed, for the log line beside the fixed exception text.
std::string failureText(const ry::plat::IpcOpenResult& result)
{
    switch (result.status) {
    case ry::plat::IpcOpenStatus::Refused: {
        const std::string problem = ry::plat::ipcScopeProblem();
        return problem.empty() ? std::string("refused (the scope directory or the file failed its checks)")
                               : "refused: " + problem;
    }
    case ry::plat::IpcOpenStatus::SystemError: return "system error " + std::to_string(result.errorNumber);
    default: return "unexpected outcome";
    }
}

// Releases the held "_init" lock on every way out of the header check.
class InitLockGuard {
public:
    // Expects a mutex that is already locked; it does not lock it itself.
    explicit InitLockGuard(ry::plat::NamedMutex& mutex) : mutex_(mutex) {}
    ~InitLockGuard() { mutex_.unlock(); }
    InitLockGuard(const InitLockGuard&) = delete;
    InitLockGuard& operator=(const InitLockGuard&) = delete;

private:
    ry::plat::NamedMutex& mutex_;
};

}  // namespace

void ShmMappingBase::openOrThrow_(const RyString& name, std::uint64_t typeId, const LayoutDescription& layout)
{
    detail::ensureRuntimeCriticalHooks();
    const ry::plat::IpcOpenResult opened = mapping_.open(name.toStdString(), layout.size);
    switch (opened.status) {
    case ry::plat::IpcOpenStatus::Created:
    case ry::plat::IpcOpenStatus::Existed:
        break;
    case ry::plat::IpcOpenStatus::SizeMismatch:
        throw std::runtime_error("SHM layout mismatch (magic/version)");
    case ry::plat::IpcOpenStatus::MapFailed:
        RY_LOG_WARNING(kShmMappingCategory) << "[ShmMapping] mapping " << name.toStdString()
                                  << " failed with error " << opened.errorNumber;
        throw std::runtime_error("MapViewOfFile failed");
    default:
        RY_LOG_WARNING(kShmMappingCategory) << "[ShmMapping] opening " << name.toStdString() << ": " << failureText(opened);
        throw std::runtime_error("CreateFileMapping failed");
    }
    name_ = name;
    view_ = mapping_.view();

    runOpenHook(name, opened.existed());

    ry::plat::NamedMutex init;
    const ry::plat::IpcOpenResult initOpened = init.open(name.toStdString() + "_init");
    if (!initOpened.ok()) {
        RY_LOG_WARNING(kShmMappingCategory) << "[ShmMapping] init mutex of " << name.toStdString() << ": "
                                  << failureText(initOpened);
        throw std::runtime_error("CreateMutex(init) failed");
    }
    // An abandoned "_init" counts as taken: its holder died mid-check and the
    // header check below decides what the mapping holds.
    if (!ry::plat::lockHeld(init.lock())) {
        RY_LOG_ERROR(kShmMappingCategory) << "[ShmMapping] locking the init mutex of " << name.toStdString()
                                << " failed with error " << init.lastErrorNumber();
        throw std::runtime_error("CreateMutex(init) failed");
    }
    // Declared after init, so the unlock runs before init is destroyed, on the normal return and
    // on each throw below.
    InitLockGuard held(init);

    auto* header = static_cast<std::uint32_t*>(view_);
    // The acquire pairs with the release store of the magic that ends each layout's initialise, so
    // a reader that sees the magic also sees the fields written before it.
    const std::uint32_t magic = detail::sharedU32(header[0]).load(std::memory_order_acquire);
    const std::uint32_t version = header[1];
    std::uint64_t storedTypeId = 0;
    // Byte offset 8 holds the type id in every layout, as ShmMappingT asserts at compile time.
    std::memcpy(&storedTypeId, static_cast<const std::uint8_t*>(view_) + 8, sizeof storedTypeId);
    if (magic != 0) {
        // The layout is settled before the type ids are compared, so a mapping that differs in
        // both reports the layout mismatch.
        if (magic != layout.magic || version != layout.version)
            throw std::runtime_error("SHM layout mismatch (magic/version)");
        if (storedTypeId != typeId)
            throw std::runtime_error("SHM type mismatch (subscriber/publisher types differ)");
        return;
    }
    // The layouts write the version before the magic, so a holder that died between the two leaves
    // magic 0 with a version set, and that state is refused. One that died while still zeroing a
    // new mapping leaves both at 0, and the next opener initialises it from the start.
    if (version != 0)
        throw std::runtime_error("SHM layout mismatch (magic/version)");
    layout.initialise(view_, typeId);
}

namespace detail {

// Replaces the hook for later opens; an open that has already copied the old one still runs it.
void TEST_setShmOpenHook(ShmOpenHook hook)
{
    std::lock_guard<std::mutex> guard(hookMutex());
    hookStorage() = std::move(hook);
}

}  // namespace detail

}  // namespace ry::ipc
