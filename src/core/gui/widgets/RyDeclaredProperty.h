// RY_PROPERTY: one line in a class body declares a named, typed property
// that is readable by name (RyObject::property), settable by name (the
// checked RyObject::setProperty) and observable through its notify signal.
//
//     RY_PROPERTY(int, Alignment, 36)
//
// declares, for property `Name` of type `Type`:
//   public:    const Type& getName() const;
//              void setName(const Type& value);      the set rule below
//              void NameChanged(const Type& value);  the notify signal
//   protected: virtual void onNameChanged(const Type& value);  the hook
//   private:   Type NameValue_ = Default;
//              bool NameRegistered_ = registerProperty<Class>(...);
// and leaves the access at private, so put the lines in a section of their
// own. The registration flag follows the value, so the property's table
// entries are made inside the constructor, in declaration order, after the
// bases' own, each right after its value got its default; a name a base
// already registered is taken over by the most derived class.
//
// Set rule: a value equal to the stored one (texts by length, then bytes)
// changes nothing: no store, no hook, no signal. Otherwise the value is
// stored, the hook runs, and then, while the object still lives, the signal
// is emitted by its name text ("NameChanged") and then by its member key.
//
// RY_PROPERTY gives the hook an empty body; RY_PROPERTY_HOOKED only declares
// it, for a class that defines onNameChanged itself (most widgets repaint).
//
// Threads: the object's own thread, like every property of RyObject.
#pragma once

#include "core/gui/widgets/RyAliveGuard.h"
#include "core/object/RyObject.h"
#include "core/types/RyString.h"

#include <type_traits>

namespace ry::gui {

template <typename T>
bool declaredPropertyEquals(const T& a, const T& b)
{
    return a == b;
}

inline bool declaredPropertyEquals(const RyString& a, const RyString& b)
{
    return a.size() == b.size() && a.toStdString() == b.toStdString();
}

}  // namespace ry::gui

#define RY_PROPERTY_COMMON_(Type, Name, Default)                                                          \
public:                                                                                                   \
    const Type& get##Name() const noexcept { return Name##Value_; }                                       \
    void set##Name(const Type& value)                                                                     \
    {                                                                                                     \
        if (::ry::gui::declaredPropertyEquals(Name##Value_, value)) {                                     \
            return;                                                                                       \
        }                                                                                                 \
        Name##Value_ = value;                                                                             \
        const RyAliveGuard self_(this);                                                                   \
        on##Name##Changed(Name##Value_);                                                                  \
        if (self_.alive()) {                                                                              \
            Name##Changed(Name##Value_);                                                                  \
        }                                                                                                 \
    }                                                                                                     \
    void Name##Changed(const Type& value)                                                                 \
    {                                                                                                     \
        emitSignalByNameAndKey(                                                                          \
            #Name "Changed", RySignalKey::of(&std::remove_cvref_t<decltype(*this)>::Name##Changed), value); \
    }                                                                                                     \
                                                                                                          \
private:                                                                                                  \
    Type Name##Value_ = Default;                                                                          \
    bool Name##Registered_ = registerProperty<std::remove_cvref_t<decltype(*this)>>(                      \
        #Name, &Name##Value_, [this](const Type& value) { set##Name(value); });

#define RY_PROPERTY(Type, Name, Default)          \
protected:                                        \
    virtual void on##Name##Changed(const Type&) {} \
    RY_PROPERTY_COMMON_(Type, Name, Default)

#define RY_PROPERTY_HOOKED(Type, Name, Default)        \
protected:                                             \
    virtual void on##Name##Changed(const Type& value); \
    RY_PROPERTY_COMMON_(Type, Name, Default)
