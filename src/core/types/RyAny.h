// The framework's variant value: object properties, settings values, JSON
// bridging and generic slot arguments travel in it.
//
// A RyAny holds one value of any type together with that type's name (the
// platform's one spelling, ry::plat::typeNameOf). bool, int, unsigned int,
// long long, float, double, std::string and std::vector<std::uint8_t> live
// inside the object; every other type lives in a heap cell whose copy,
// destruction and address come from functions registered under its name
// (registerMetaType). A heap type without registered functions (const char*
// among the built-ins) is kept in a reference-counted cell: copies share it and
// the last one frees it; a const char* cell holds the pointer only, so the
// characters stay the caller's.
//
// The 64-bit integer type is long long: a long (int64_t here) is stored as a
// long long, so one number never becomes two variant types.
//
// Conversions come from a process-wide registry keyed by (source name, target
// name), filled with the built-in set the first time any RyAny is constructed;
// programs add their own with registerMetaType, registerConverter and
// registerEnumConverters. The registries are not locked: a registration must
// be complete before any other thread copies, releases or converts values of
// that type.
//
// A RyAny has no lock: it may be read from several threads but not written
// while another thread uses it. Copies are independent values (shared cells of
// unregistered types are never written through).
//
// Failures: get throws std::runtime_error "Type mismatch in RyAny::get" or
// "Null storage in RyAny::get"; convert and fromVoidPtr report a missing
// registration with an Error line in "ry.core.types.ryany" and answer an empty
// value; the readers answer 0, false or empty with the success flag cleared.
#pragma once

#include "core/platform/text/TypeName.h"
#include "core/types/RyString.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class RyAny;

// Runs registerBuiltinAnyTypes exactly once per process (thread-safe); every
// RyAny constructor calls it first.
void ensureMetaTypesRegistered();

// Registers the built-in storage functions and conversions. Called only by
// ensureMetaTypesRegistered; answers true.
bool registerBuiltinAnyTypes();

namespace ry::detail {

// The type a value of T is stored as.
template <typename T>
struct AnyStored {
    using type = T;
};
template <>
struct AnyStored<long> {
    using type = long long;
};
template <>
struct AnyStored<char*> {
    using type = const char*;
};
template <typename T>
using AnyStoredT = typename AnyStored<std::remove_cvref_t<std::decay_t<T>>>::type;

template <typename T>
inline constexpr bool isAnyInline =
    std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, unsigned int> ||
    std::is_same_v<T, long long> || std::is_same_v<T, float> || std::is_same_v<T, double> ||
    std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::uint8_t>>;

template <typename T>
struct AnyHeapFunctions;

}  // namespace ry::detail

class RyAny {
public:
    // (destination, source): makes an empty destination hold a heap copy of
    // the source's value and, when the two differ, the source's type name.
    using CopyFunction = void (*)(RyAny& destination, const RyAny& source);
    // Deletes the heap object and clears the pointer.
    using DestroyFunction = void (*)(RyAny& value);
    // The address of the held value.
    using DataAccessor = void* (*)(const RyAny& value);
    // A new value holding a heap copy of the value at the address.
    using FromAddressFunction = RyAny (*)(const void* address);
    using ConverterFunction = std::function<RyAny(const RyAny&)>;

    // An empty value: empty type name.
    RyAny();

    // Holds a copy of value: in place for the inline types, otherwise in a
    // heap cell (setValue). A long is stored as long long, a char array or
    // char* as const char*.
    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, RyAny>)
    RyAny(T&& value) : RyAny()
    {
        setValue<ry::detail::AnyStoredT<T>>(std::forward<T>(value));
    }

    RyAny(const RyAny& other);
    // Self-assignment leaves the value unchanged. Otherwise the current value
    // is released first; an empty source leaves this empty.
    RyAny& operator=(const RyAny& other);
    ~RyAny();

    // Releases the current value and stores a copy of value under T's name.
    template <typename T>
    void setValue(const T& value);

    // The held type's name; empty for an empty value.
    const std::string& typeName() const noexcept { return typeName_; }
    bool isEmpty() const noexcept { return typeName_.empty(); }

    // The address of the held value: the inline storage, the registered
    // accessor's answer or the heap pointer; null for an empty value.
    void* data() const;

    // The held T. Throws std::runtime_error "Type mismatch in RyAny::get"
    // when the held name is not T's, "Null storage in RyAny::get" when data()
    // is null. get<long>() reads the stored long long.
    template <typename T>
    ry::detail::AnyStoredT<T>& get();
    template <typename T>
    const ry::detail::AnyStoredT<T>& get() const;

    // A value built from the value at address, whose type is named typeName:
    // inline names are copied in place, others through the registered
    // build-from-address function. A null address or an empty name logs
    // "Error: Null pointer or empty type name provided to fromVoidPtr."; an
    // unregistered name logs "Error: Type '<name>' not found in dynamic type
    // map.", "Available types in the map:" and "  - <name>" per registered
    // type. Both answer an empty value.
    static RyAny fromVoidPtr(const void* address, const std::string& typeName);

    // True when the held name is target or a converter from the held name to
    // target is registered; direct conversions only. False when empty.
    bool canConvertTo(const std::string& target) const;
    template <typename T>
    bool canConvert() const
    {
        return canConvertTo(ry::plat::typeNameOf<ry::detail::AnyStoredT<T>>());
    }

    // A copy when target is the held name; else the registered converter's
    // result; else logs "No conversion rule registered from <held> to
    // <target>" and answers an empty value.
    RyAny convert(const std::string& target) const;
    template <typename T>
    RyAny convert() const
    {
        return convert(ry::plat::typeNameOf<ry::detail::AnyStoredT<T>>());
    }

    // Typed readers: never throw for an unsupported type (a registered
    // converter that delivers another type than it promised does make get
    // throw). ok, when given, is set on success and cleared on failure.
    bool toBool() const;
    int toInt(bool* ok = nullptr) const;
    long long toLongLong(bool* ok = nullptr) const;
    double toDouble() const;
    RyString toString() const;

    // Process-wide registries, created on first use and destroyed at exit.
    // Add to them only through the registration functions below.
    static std::map<std::string, std::vector<std::string>>& converterGraph();
    static std::map<std::pair<std::string, std::string>, ConverterFunction>& converterRegistry();
    static std::map<std::string, CopyFunction>& copyRegistry();
    static std::map<std::string, DestroyFunction>& destroyRegistry();
    static std::map<std::string, DataAccessor>& dataAccessorRegistry();
    static std::map<std::string, FromAddressFunction>& dynamicTypeRegistry();

private:
    template <typename T>
    friend struct ry::detail::AnyHeapFunctions;

    enum class Kind : std::uint8_t {
        Empty,
        Bool,
        Int,
        UInt,
        LongLong,
        Float,
        Double,
        StdString,
        Bytes,
        Heap,
    };

    // A heap value of a type without registered functions. Copies share it;
    // the last release deletes it.
    struct SharedCell {
        std::atomic<long> references{1};
        virtual ~SharedCell() = default;
    };
    template <typename T>
    struct SharedCellOf final : SharedCell {
        explicit SharedCellOf(const T& v) : value(v) {}
        T value;
    };

    template <typename T>
    static constexpr Kind inlineKindOf();
    static Kind inlineKindOfName(const std::string& name);

    void reset_();
    void copyInline_(Kind kind, const void* source);
    void* heapPointer_() const noexcept { return storage_.words[0]; }
    template <typename T>
    const T* valueAs_() const
    {
        return static_cast<const T*>(static_cast<const void*>(storage_.bytes));
    }
    // Reads the result of converting this value to T through the registry,
    // when a direct conversion exists.
    template <typename T>
    bool readThroughConversion_(T& out) const;

    // Inline values are constructed in bytes; a heap value keeps its object's
    // address in words[0] and, for an unregistered type, its SharedCell in
    // words[1].
    union Storage {
        alignas(std::max_align_t) unsigned char bytes[32];
        void* words[4];
    };
    static_assert(sizeof(std::string) <= 32, "std::string must fit the inline storage");
    static_assert(sizeof(std::vector<std::uint8_t>) <= 32, "the byte vector must fit the inline storage");

    Storage storage_{};
    Kind kind_ = Kind::Empty;
    std::string typeName_;
};

namespace ry::detail {

// The storage functions registerMetaType enters for T.
template <typename T>
struct AnyHeapFunctions {
    static void copy(RyAny& destination, const RyAny& source)
    {
        const void* from = source.heapPointer_();
        if (from == nullptr)
            return;
        destination.storage_.words[0] = new T(*static_cast<const T*>(from));
        destination.storage_.words[1] = nullptr;
        destination.kind_ = RyAny::Kind::Heap;
        if (&destination != &source)
            destination.typeName_ = source.typeName_;
    }
    static void destroy(RyAny& value)
    {
        delete static_cast<T*>(value.storage_.words[0]);
        value.storage_.words[0] = nullptr;
    }
    static void* address(const RyAny& value) { return value.heapPointer_(); }
    static RyAny fromAddress(const void* address)
    {
        RyAny result;
        result.setValue<T>(*static_cast<const T*>(address));
        return result;
    }
};

}  // namespace ry::detail

template <typename T>
constexpr RyAny::Kind RyAny::inlineKindOf()
{
    if constexpr (std::is_same_v<T, bool>)
        return Kind::Bool;
    else if constexpr (std::is_same_v<T, int>)
        return Kind::Int;
    else if constexpr (std::is_same_v<T, unsigned int>)
        return Kind::UInt;
    else if constexpr (std::is_same_v<T, long long>)
        return Kind::LongLong;
    else if constexpr (std::is_same_v<T, float>)
        return Kind::Float;
    else if constexpr (std::is_same_v<T, double>)
        return Kind::Double;
    else if constexpr (std::is_same_v<T, std::string>)
        return Kind::StdString;
    else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
        return Kind::Bytes;
    else
        return Kind::Heap;
}

template <typename T>
void RyAny::setValue(const T& value)
{
    static_assert(std::is_same_v<T, ry::detail::AnyStoredT<T>>,
                  "store long as long long and char* as const char*");
    // Copy first: value may live inside this very RyAny.
    if constexpr (ry::detail::isAnyInline<T>) {
        T copy(value);
        reset_();
        new (storage_.bytes) T(std::move(copy));
        kind_ = inlineKindOf<T>();
    } else {
        const std::string& name = ry::plat::typeNameOf<T>();
        const bool registered = copyRegistry().count(name) != 0;
        void* object = nullptr;
        SharedCell* cell = nullptr;
        if (registered) {
            object = new T(value);
        } else {
            auto* typed = new SharedCellOf<T>(value);
            object = &typed->value;
            cell = typed;
        }
        reset_();
        storage_.words[0] = object;
        storage_.words[1] = cell;
        kind_ = Kind::Heap;
    }
    typeName_ = ry::plat::typeNameOf<T>();
}

template <typename T>
ry::detail::AnyStoredT<T>& RyAny::get()
{
    return const_cast<ry::detail::AnyStoredT<T>&>(std::as_const(*this).get<T>());
}

template <typename T>
const ry::detail::AnyStoredT<T>& RyAny::get() const
{
    using S = ry::detail::AnyStoredT<T>;
    if (typeName_ != ry::plat::typeNameOf<S>())
        throw std::runtime_error("Type mismatch in RyAny::get");
    const void* address = data();
    if (address == nullptr)
        throw std::runtime_error("Null storage in RyAny::get");
    return *static_cast<const S*>(address);
}

// Enters T's storage functions under its name (copy, destroy, address, build
// from address); a second registration replaces them. Values of T stored
// afterwards use them.
template <typename T>
void registerMetaType()
{
    using F = ry::detail::AnyHeapFunctions<T>;
    const std::string& name = ry::plat::typeNameOf<T>();
    RyAny::destroyRegistry()[name] = &F::destroy;
    RyAny::copyRegistry()[name] = &F::copy;
    RyAny::dataAccessorRegistry()[name] = &F::address;
    RyAny::dynamicTypeRegistry()[name] = &F::fromAddress;
}

// Appends To's name to From's list in the graph (a repeat appends a duplicate)
// and enters (From, To) -> a function taking the From value out with get,
// calling fn and holding its result; a later registration of the same pair
// replaces the function.
template <typename From, typename To, typename Fn>
void registerConverter(Fn fn)
{
    using F = ry::detail::AnyStoredT<From>;
    using T = ry::detail::AnyStoredT<To>;
    const std::string& from = ry::plat::typeNameOf<F>();
    const std::string& to = ry::plat::typeNameOf<T>();
    RyAny::converterGraph()[from].push_back(to);
    RyAny::converterRegistry()[{from, to}] = [fn](const RyAny& source) -> RyAny {
        return RyAny(static_cast<T>(fn(source.get<F>())));
    };
}

// Registers, in this order, E -> RyString, RyString -> E, E -> std::string and
// std::string -> E; the std::string forms go through RyString.
template <typename E, typename ToText, typename FromText>
void registerEnumConverters(ToText toText, FromText fromText)
{
    registerConverter<E, RyString>([toText](const E& value) { return RyString(toText(value)); });
    registerConverter<RyString, E>([fromText](const RyString& text) { return static_cast<E>(fromText(text)); });
    registerConverter<E, std::string>(
        [toText](const E& value) { return RyString(toText(value)).toStdString(); });
    registerConverter<std::string, E>(
        [fromText](const std::string& text) { return static_cast<E>(fromText(RyString(text))); });
}
