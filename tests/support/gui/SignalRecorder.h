// SignalRecorder: records the signals of objects under test, in the order
// they arrive, with their arguments and the emission path that carried them.
//
// Every connection it makes has the recorder as receiver, so deleting the
// recorder (or RyObject::disconnect(sender, &recorder)) removes them.
// recordByName connects by name text only, recordByKey by member key only,
// record both; a signal emitted through emitSignalByNameAndKey then shows as
// two entries, ByName first. Arguments are kept as std::any of the signal's
// decayed argument types (RyModelIndex for the model signals).
#pragma once

#include "core/object/RyObject.h"
#include "core/object/SlotFunctionReceiver.h"

#include <any>
#include <memory>
#include <type_traits>
#include <vector>

class SignalRecorder : public RyObject {
public:
    enum class Path { ByName, ByKey };

    struct Entry {
        RyString name;
        Path path;
        std::vector<std::any> args;
    };

    SignalRecorder() = default;

    template <typename... Args>
    void recordByName(RyObject* sender, const RyString& name)
    {
        sender->addSlotByName(name,
                              std::make_unique<SlotFunctionReceiver<SignalRecorder, Args...>>(
                                  this, [this, name](const Args&... args) { add(name, Path::ByName, args...); }),
                              0);
    }

    template <typename Sender, typename Class, typename... SignalArgs>
    void recordByKey(Sender* sender, const RyString& name, void (Class::*signal)(SignalArgs...))
    {
        RyObject::connectWithContext(sender, signal, this, [this, name](const std::remove_cvref_t<SignalArgs>&... args) {
            add(name, Path::ByKey, args...);
        });
    }

    template <typename Sender, typename Class, typename... SignalArgs>
    void record(Sender* sender, const RyString& name, void (Class::*signal)(SignalArgs...))
    {
        recordByName<std::remove_cvref_t<SignalArgs>...>(sender, name);
        recordByKey(sender, name, signal);
    }

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    // The names of the entries that came along `path`, in order.
    std::vector<RyString> names(Path path = Path::ByName) const;
    int count(const RyString& name, Path path = Path::ByName) const;
    // The arguments of the n-th entry named `name` on `path` (0-based).
    const std::vector<std::any>& argsOf(const RyString& name, int n = 0, Path path = Path::ByName) const;
    void clear() { entries_.clear(); }

private:
    template <typename... Args>
    void add(const RyString& name, Path path, const Args&... args)
    {
        entries_.push_back(Entry{name, path, std::vector<std::any>{std::any(args)...}});
    }

    std::vector<Entry> entries_;
};
