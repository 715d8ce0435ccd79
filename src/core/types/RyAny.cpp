/*
 * Runs the part of a type-tagged value that does not depend on a compile-time type: copying,
 * releasing, finding the held address and reading it as a number, truth value or text. What
 * happens to a value follows from its storage kind and its type name: inline kinds are handled by
 * switches here, and heap values go through functions looked up by name in the registries defined
 * at the end. Typed readers try the held kind directly, then RyString, then a registered direct
 * conversion, and fall back to zero, false or empty. Construction triggers the built-in
 * registration, so the registries are filled before the first value is used.
 */
#include "core/types/RyAny.h"

#include "core/base/RyLogStream.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kAnyLogCategory = "ry.core.types.ryany";

using Bytes = std::vector<std::uint8_t>;

// Ignores surrounding blanks and letter case, so " Yes " is true. Any text outside the four words
// is false, including other numbers such as "2".
bool isTrueText(const RyString& text)
{
    const std::string word = toLowerCopy(text.trimmed());
    return word == "true" || word == "1" || word == "yes" || word == "on";
}

}  // namespace

void ensureMetaTypesRegistered()
{
    // Initialisation of a local static runs once, and other threads wait for it to finish. The
    // registration must therefore not construct a RyAny itself: the constructor would re-enter
    // this initialisation, which the language leaves undefined.
    static const bool registered = registerBuiltinAnyTypes();
    (void)registered;
}

RyAny::RyAny()
{
    ensureMetaTypesRegistered();
}

// Delegating first gives the assignment an empty value to release. It also means that the
// destructor still runs if the copy throws.
RyAny::RyAny(const RyAny& other) : RyAny()
{
    *this = other;
}

RyAny::~RyAny()
{
    reset_();
}

RyAny& RyAny::operator=(const RyAny& other)
{
    // Without this test, reset_ would destroy the source before it is copied.
    if (this == &other)
        return *this;
    reset_();
    if (other.kind_ == Kind::Empty)
        return *this;
    if (other.kind_ != Kind::Heap) {
        copyInline_(other.kind_, other.storage_.bytes);
        typeName_ = other.typeName_;
        return *this;
    }
    // The copy function sets the pointer, kind and name itself. It also serves a value put in a
    // shared cell before its type was registered, because words[0] holds the value's address in
    // both layouts; the copy then owns a separate object.
    const auto& copies = copyRegistry();
    if (auto found = copies.find(other.typeName_); found != copies.end()) {
        found->second(*this, other);
        return *this;
    }
    if (other.heapPointer_() == nullptr)
        return *this;
    // A type without storage functions: share the cell. Without a count (a
    // cell made by a registered type's functions that were replaced since)
    // the pointer is shared as is.
    auto* cell = static_cast<SharedCell*>(other.storage_.words[1]);
    // Relaxed order is enough here, since the source already holds a reference and the count
    // cannot reach zero meanwhile. The ordering that matters is on the decrement in reset_.
    if (cell != nullptr)
        cell->references.fetch_add(1, std::memory_order_relaxed);
    storage_.words[0] = other.storage_.words[0];
    storage_.words[1] = cell;
    kind_ = Kind::Heap;
    typeName_ = other.typeName_;
    return *this;
}

// Constructs into raw storage, so the caller must have released the old value first. The type name
// is left for the caller to set.
void RyAny::copyInline_(Kind kind, const void* source)
{
    switch (kind) {
    case Kind::Bool:
        new (storage_.bytes) bool(*static_cast<const bool*>(source));
        break;
    case Kind::Int:
        new (storage_.bytes) int(*static_cast<const int*>(source));
        break;
    case Kind::UInt:
        new (storage_.bytes) unsigned int(*static_cast<const unsigned int*>(source));
        break;
    case Kind::LongLong:
        new (storage_.bytes) long long(*static_cast<const long long*>(source));
        break;
    case Kind::Float:
        new (storage_.bytes) float(*static_cast<const float*>(source));
        break;
    case Kind::Double:
        new (storage_.bytes) double(*static_cast<const double*>(source));
        break;
    case Kind::StdString:
        new (storage_.bytes) std::string(*static_cast<const std::string*>(source));
        break;
    case Kind::Bytes:
        new (storage_.bytes) Bytes(*static_cast<const Bytes*>(source));
        break;
    case Kind::Empty:
    case Kind::Heap:
        return;
    }
    // Set only after construction succeeds: if copying a string or byte vector throws, the kind
    // stays Empty and no destructor runs on an object that was never built.
    kind_ = kind;
}

void RyAny::reset_()
{
    if (typeName_.empty() && kind_ == Kind::Empty)
        return;
    if (kind_ == Kind::Heap) {
        // The presence of a cell, not the current registration, decides how the value is freed.
        // fetch_sub returns the earlier count: with two holders the first release sees 2 and keeps
        // the cell, the second sees 1 and deletes it.
        if (auto* cell = static_cast<SharedCell*>(storage_.words[1])) {
            if (cell->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
                delete cell;
        } else {
            // The object's type is known here only through its name, so typeName_ must stay intact
            // until the destroyer has run; it is cleared last.
            const auto& destroyers = destroyRegistry();
            if (auto found = destroyers.find(typeName_); found != destroyers.end())
                found->second(*this);
        }
    } else if (kind_ == Kind::StdString) {
        // Strings and byte vectors were built by placement new in the byte buffer, so their
        // destructors have to be called by hand. The other inline kinds need none.
        std::launder(reinterpret_cast<std::string*>(storage_.bytes))->~basic_string();
    } else if (kind_ == Kind::Bytes) {
        std::launder(reinterpret_cast<Bytes*>(storage_.bytes))->~Bytes();
    }
    storage_.words[0] = nullptr;
    storage_.words[1] = nullptr;
    kind_ = Kind::Empty;
    typeName_.clear();
}

void* RyAny::data() const
{
    switch (kind_) {
    case Kind::Empty:
        return nullptr;
    case Kind::Heap: {
        const auto& accessors = dataAccessorRegistry();
        if (auto found = accessors.find(typeName_); found != accessors.end())
            return found->second(*this);
        // For a shared cell this is the address of the value inside the cell, not of the cell
        // itself.
        return heapPointer_();
    }
    default:
        return const_cast<unsigned char*>(storage_.bytes);
    }
}

// Runtime counterpart of inlineKindOf. The two lists and isAnyInline must name the same types, or
// a value would be stored one way and read another. Heap is the answer for every other name, known
// or not, so the caller still has to consult a registry.
RyAny::Kind RyAny::inlineKindOfName(const std::string& name)
{
    using ry::plat::typeNameOf;
    if (name == typeNameOf<bool>())
        return Kind::Bool;
    if (name == typeNameOf<int>())
        return Kind::Int;
    if (name == typeNameOf<unsigned int>())
        return Kind::UInt;
    if (name == typeNameOf<long long>())
        return Kind::LongLong;
    if (name == typeNameOf<float>())
        return Kind::Float;
    if (name == typeNameOf<double>())
        return Kind::Double;
    if (name == typeNameOf<std::string>())
        return Kind::StdString;
    if (name == typeNameOf<Bytes>())
        return Kind::Bytes;
    return Kind::Heap;
}

RyAny RyAny::fromVoidPtr(const void* address, const std::string& typeName)
{
    RyAny result;
    if (address == nullptr || typeName.empty()) {
        RY_LOG_ERROR(kAnyLogCategory) << "Error: Null pointer or empty type name provided to fromVoidPtr.";
        return result;
    }
    const Kind kind = inlineKindOfName(typeName);
    if (kind != Kind::Heap) {
        result.copyInline_(kind, address);
        result.typeName_ = typeName;
        return result;
    }
    const auto& builders = dynamicTypeRegistry();
    if (auto found = builders.find(typeName); found != builders.end())
        return found->second(address);
    RY_LOG_ERROR(kAnyLogCategory) << "Error: Type '" << typeName << "' not found in dynamic type map.";
    RY_LOG_ERROR(kAnyLogCategory) << "Available types in the map:";
    for (const auto& entry : builders)
        RY_LOG_ERROR(kAnyLogCategory) << "  - " << entry.first;
    return result;
}

bool RyAny::canConvertTo(const std::string& target) const
{
    if (typeName_.empty())
        return false;
    if (typeName_ == target)
        return true;
    const auto& graph = converterGraph();
    auto found = graph.find(typeName_);
    if (found == graph.end())
        return false;
    // Looks one step deep: with only A to B and B to C registered, A to C is false. Duplicate
    // entries do not change the answer.
    for (const std::string& name : found->second) {
        if (name == target)
            return true;
    }
    return false;
}

RyAny RyAny::convert(const std::string& target) const
{
    if (typeName_ == target)
        return *this;
    const auto& registry = converterRegistry();
    if (auto found = registry.find({typeName_, target}); found != registry.end())
        return found->second(*this);
    RY_LOG_ERROR(kAnyLogCategory) << "No conversion rule registered from " << typeName_ << " to " << target;
    return RyAny();
}

// Asking canConvertTo first keeps the readers quiet, since convert logs an error when no rule
// exists. On failure out is untouched, so the caller's initial value becomes its default.
template <typename T>
bool RyAny::readThroughConversion_(T& out) const
{
    const std::string& target = ry::plat::typeNameOf<T>();
    if (!canConvertTo(target))
        return false;
    const RyAny converted = convert(target);
    out = converted.get<T>();
    return true;
}

bool RyAny::toBool() const
{
    switch (kind_) {
    case Kind::Bool:
        return *valueAs_<bool>();
    case Kind::Int:
        return *valueAs_<int>() != 0;
    case Kind::LongLong:
        return *valueAs_<long long>() != 0;
    case Kind::UInt:
        return *valueAs_<unsigned int>() != 0;
    case Kind::Double:
        // Magnitudes up to the type's machine epsilon count as zero, so 1e-17 is false. NaN is
        // false too, because the comparison fails.
        return std::fabs(*valueAs_<double>()) > 2.220446049250313e-16;
    case Kind::Float:
        return std::fabs(*valueAs_<float>()) > 1.1920929e-7f;
    case Kind::StdString:
        return isTrueText(RyString(*valueAs_<std::string>()));
    default:
        break;
    }
    if (typeName_ == ry::plat::typeNameOf<RyString>())
        return isTrueText(get<RyString>());
    bool value = false;
    return readThroughConversion_(value) && value;
}

int RyAny::toInt(bool* ok) const
{
    auto answer = [ok](bool success, int value) {
        if (ok != nullptr)
            *ok = success;
        return success ? value : 0;
    };
    switch (kind_) {
    case Kind::Int:
        return answer(true, *valueAs_<int>());
    case Kind::LongLong: {
        const long long v = *valueAs_<long long>();
        // The cast is evaluated even when the value does not fit, but answer then discards it:
        // 3000000000 gives 0 with ok false.
        return answer(v >= INT32_MIN && v <= INT32_MAX, static_cast<int>(v));
    }
    case Kind::UInt: {
        const unsigned int v = *valueAs_<unsigned int>();
        return answer(v <= 2147483647u, static_cast<int>(v));
    }
    case Kind::Bool:
        return answer(true, *valueAs_<bool>() ? 1 : 0);
    case Kind::Double: {
        const double v = *valueAs_<double>();
        // Converting a NaN, an infinity or an out-of-range value to int is undefined, so the range
        // is tested before the cast. The cast drops the fraction: -2.9 becomes -2.
        const bool inside = std::isfinite(v) && v >= -2147483648.0 && v <= 2147483647.0;
        return answer(inside, inside ? static_cast<int>(v) : 0);
    }
    case Kind::Float: {
        const float v = *valueAs_<float>();
        // The upper bound is exclusive because float cannot represent 2147483647; the nearest
        // float is 2147483648, which does not fit an int.
        const bool inside = std::isfinite(v) && v >= -2147483648.0f && v < 2147483648.0f;
        return answer(inside, inside ? static_cast<int>(v) : 0);
    }
    case Kind::StdString:
        // The text parser receives ok directly and reports its own success, bypassing answer.
        return RyString(*valueAs_<std::string>()).toInt(ok);
    default:
        break;
    }
    if (typeName_ == ry::plat::typeNameOf<RyString>())
        return get<RyString>().toInt(ok);
    int value = 0;
    const bool converted = readThroughConversion_(value);
    return answer(converted, value);
}

long long RyAny::toLongLong(bool* ok) const
{
    auto answer = [ok](bool success, long long value) {
        if (ok != nullptr)
            *ok = success;
        return success ? value : 0LL;
    };
    switch (kind_) {
    case Kind::LongLong:
        return answer(true, *valueAs_<long long>());
    case Kind::Int:
        return answer(true, *valueAs_<int>());
    case Kind::UInt:
        return answer(true, static_cast<long long>(*valueAs_<unsigned int>()));
    case Kind::Bool:
        return answer(true, *valueAs_<bool>() ? 1 : 0);
    case Kind::Double: {
        const double v = *valueAs_<double>();
        // The limits are -2^63, which fits, and 2^63, which does not. The largest long long has no
        // exact double and would round up to 2^63, hence the strict upper comparison.
        const bool inside = std::isfinite(v) && v >= -9223372036854775808.0 && v < 9223372036854775808.0;
        return answer(inside, inside ? static_cast<long long>(v) : 0);
    }
    case Kind::Float: {
        const float v = *valueAs_<float>();
        const bool inside = std::isfinite(v) && v >= -9223372036854775808.0f && v < 9223372036854775808.0f;
        return answer(inside, inside ? static_cast<long long>(v) : 0);
    }
    case Kind::StdString:
        return RyString(*valueAs_<std::string>()).toLongLong(ok);
    default:
        break;
    }
    if (typeName_ == ry::plat::typeNameOf<RyString>())
        return get<RyString>().toLongLong(ok);
    long long value = 0;
    const bool converted = readThroughConversion_(value);
    return answer(converted, value);
}

double RyAny::toDouble() const
{
    switch (kind_) {
    case Kind::Empty:
        return 0.0;
    case Kind::Double:
        return *valueAs_<double>();
    case Kind::Float:
        return *valueAs_<float>();
    case Kind::Bool:
        return *valueAs_<bool>() ? 1.0 : 0.0;
    case Kind::Int:
        return *valueAs_<int>();
    case Kind::LongLong:
        // Beyond 2^53 the result may be rounded: 9007199254740993 becomes 9007199254740992.
        return static_cast<double>(*valueAs_<long long>());
    case Kind::UInt:
        return *valueAs_<unsigned int>();
    case Kind::StdString: {
        const std::string& text = *valueAs_<std::string>();
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so an older ERANGE
        // would otherwise reject a good number.
        errno = 0;
        const double v = std::strtod(text.c_str(), &end);
        // A leading number is enough: "3.5kg" reads as 3.5. Text without one, or out of range,
        // goes on to the registered conversion below.
        if (end != text.c_str() && errno != ERANGE)
            return v;
        break;
    }
    default:
        if (typeName_ == ry::plat::typeNameOf<RyString>()) {
            bool ok = false;
            const double v = get<RyString>().toDouble(&ok);
            if (ok)
                return v;
        }
        break;
    }
    double value = 0.0;
    return readThroughConversion_(value) ? value : 0.0;
}

RyString RyAny::toString() const
{
    if (typeName_ == ry::plat::typeNameOf<RyString>())
        return get<RyString>();
    RyString value;
    // The result can be ignored because value stays default-constructed on failure. Numbers and
    // std::string have no case of their own here and depend on a registered conversion to
    // RyString.
    readThroughConversion_(value);
    return value;
}

// A function-local static exists from its first use, so static initialisers in other source files
// can register conversions whatever order they run in. The other registries rely on the same rule.
std::map<std::string, std::vector<std::string>>& RyAny::converterGraph()
{
    static std::map<std::string, std::vector<std::string>> graph;
    return graph;
}

// canConvertTo reads the graph while convert reads this map, so both must be filled together, as
// registerConverter does.
std::map<std::pair<std::string, std::string>, RyAny::ConverterFunction>& RyAny::converterRegistry()
{
    static std::map<std::pair<std::string, std::string>, ConverterFunction> registry;
    return registry;
}

// An entry here is also what makes setValue store a plain heap object instead of a shared cell.
std::map<std::string, RyAny::CopyFunction>& RyAny::copyRegistry()
{
    static std::map<std::string, CopyFunction> registry;
    return registry;
}

// An entry must remain as long as values made by its type's functions live, since reset_ finds the
// destroyer by name.
std::map<std::string, RyAny::DestroyFunction>& RyAny::destroyRegistry()
{
    static std::map<std::string, DestroyFunction> registry;
    return registry;
}

std::map<std::string, RyAny::DataAccessor>& RyAny::dataAccessorRegistry()
{
    static std::map<std::string, DataAccessor> registry;
    return registry;
}

// Inline types need no entry for fromVoidPtr, which handles their names before it looks here.
std::map<std::string, RyAny::FromAddressFunction>& RyAny::dynamicTypeRegistry()
{
    static std::map<std::string, FromAddressFunction> registry;
    return registry;
}
