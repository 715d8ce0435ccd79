/*
 * Implements the JSON value as a tagged union: type_ says which union member is alive, and the
 * payload helpers begin and end that member's life by placement new and explicit destructor calls.
 * Copying goes through copyPayload_, which clones containers; moving goes through movePayload_,
 * which leaves the source Null. Both assignments first build a separate value and only then
 * release the old payload, so the source may sit inside the tree being replaced. Conversions, path
 * lookup, diff, merge, equality and the typed reads build on this, and all of them branch on the
 * type before touching a payload.
 */
#include "core/types/RyJsonValue.h"

#include "core/types/RyAny.h"
#include "core/types/RyJsonArena.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyTextConvert.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>

namespace {

// A double outside the target range has no defined truncation in C++; these
// clamp it to the nearest end and read a NaN as 0.
int saturatedInt(double value) noexcept
{
    // NaN has to be caught first: it compares false with both bounds and would reach the cast.
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

// Exactly 2^63, which a double can hold; LLONG_MAX cannot be held and would round up to this same
// number.
constexpr double kTwoTo63 = 9223372036854775808.0;

long long saturatedLongLong(double value) noexcept
{
    if (std::isnan(value))
        return 0;
    // The largest double below 2^63 is 2^63 - 1024, so whatever passes this test fits the cast.
    if (value >= kTwoTo63)
        return LLONG_MAX;
    // Strictly less: -2^63 is LLONG_MIN itself and converts exactly.
    if (value < -kTwoTo63)
        return LLONG_MIN;
    return static_cast<long long>(value);
}

// Tells whether toLongLong gives a number's own truncated value rather than a saturated one; NaN
// fails both comparisons and answers false.
bool insideInt64(const RyJsonValue& number) noexcept
{
    if (number.isInteger())
        return true;
    const double value = number.toDouble();
    return value >= -kTwoTo63 && value < kTwoTo63;
}

RyString formatFixed(double value)
{
    // The first call only measures: the length depends on the value, up to 316 characters for the
    // largest finite double, so no small fixed buffer would do.
    const int length = std::snprintf(nullptr, 0, "%f", value);
    if (length <= 0)
        return RyString();
    // One byte more for the terminating zero snprintf writes; the resize below cuts it off again.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%f", value);
    text.resize(static_cast<std::size_t>(length));
    return RyString(std::move(text));
}

}  // namespace

// integer_ is set even for Null, because copying or moving a Null copies that word.
RyJsonValue::RyJsonValue() noexcept : integer_(0) {}

RyJsonValue::RyJsonValue(bool value) noexcept : type_(Bool), bool_(value) {}

RyJsonValue::RyJsonValue(int value) noexcept : type_(Integer), integer_(value) {}

RyJsonValue::RyJsonValue(long value) noexcept : type_(Integer), integer_(value) {}

RyJsonValue::RyJsonValue(long long value) noexcept : type_(Integer), integer_(value) {}

// Widened to 64 bits, so 4294967295 stays positive instead of turning into -1.
RyJsonValue::RyJsonValue(unsigned int value) noexcept : type_(Integer), integer_(value) {}

RyJsonValue::RyJsonValue(double value) noexcept : type_(Double), double_(value) {}

RyJsonValue::RyJsonValue(const RyString& text) : type_(String), text_(text.view()) {}

// A string_view must not be built from a null pointer, hence the test before it.
RyJsonValue::RyJsonValue(const char* text)
    : type_(String), text_(text != nullptr ? std::string_view(text) : std::string_view())
{
}

RyJsonValue::RyJsonValue(RyJsonText&& text) noexcept : type_(String), text_(std::move(text)) {}

RyJsonValue::RyJsonValue(const RyJsonObject& object) : type_(Object), object_(copyObject_(object)) {}

RyJsonValue::RyJsonValue(const RyJsonArray& array) : type_(Array), array_(copyArray_(array)) {}

// A copied tree is carved from one arena, as a parsed one is: the copy and
// its release make a few heap calls, not one per container.
std::shared_ptr<RyJsonObject> RyJsonValue::copyObject_(const RyJsonObject& object)
{
    RyJsonArena::CopyScope scope;
    return RyJsonObject::makeSharedCopy_(object, &scope.arena());
}

std::shared_ptr<RyJsonArray> RyJsonValue::copyArray_(const RyJsonArray& array)
{
    RyJsonArena::CopyScope scope;
    // allocate_shared takes the control block and the array from the arena in a single allocation.
    return std::allocate_shared<RyJsonArray>(RyJsonArena::RecordAllocator<RyJsonArray>(scope.arena()), array);
}

RyJsonValue::RyJsonValue(RyJsonObject&& object)
    : type_(Object), object_(std::make_shared<RyJsonObject>(std::move(object)))
{
}

RyJsonValue::RyJsonValue(RyJsonArray&& array)
    : type_(Array), array_(std::make_shared<RyJsonArray>(std::move(array)))
{
}

// Changes made through the caller's pointer show up in this value; copying the value ends that
// link, since copyPayload_ clones the object.
RyJsonValue::RyJsonValue(std::shared_ptr<RyJsonObject> object) noexcept : type_(Object), object_(std::move(object))
{
}

// The default-constructed value holds only a plain integer, so the pointer can be constructed over
// it with nothing to destroy first.
RyJsonValue RyJsonValue::adoptArray_(std::shared_ptr<RyJsonArray> array) noexcept
{
    RyJsonValue value;
    value.type_ = Array;
    new (&value.array_) std::shared_ptr<RyJsonArray>(std::move(array));
    return value;
}

// Gives objectPointer a lasting null pointer to refer to when the value is no Object, as object_
// is not alive in the union then.
const std::shared_ptr<RyJsonObject>& RyJsonValue::emptyObjectPointer_() noexcept
{
    static const std::shared_ptr<RyJsonObject> kEmpty;
    return kEmpty;
}

const std::shared_ptr<RyJsonArray>& RyJsonValue::emptyArrayPointer_() noexcept
{
    static const std::shared_ptr<RyJsonArray> kEmpty;
    return kEmpty;
}

// Afterwards the union holds no live text or pointer while type_ still names one. A caller that
// keeps the value must set a new type or payload before anything else reads or destroys it.
void RyJsonValue::release_() noexcept
{
    switch (type_) {
    case String:
        text_.~RyJsonText();
        break;
    case Object:
        object_.~shared_ptr();
        break;
    case Array:
        array_.~shared_ptr();
        break;
    default:
        break;
    }
}

// Destroys nothing, so this value must not hold a live text or pointer when it is called; the copy
// constructor ensures that by starting from integer 0.
void RyJsonValue::copyPayload_(const RyJsonValue& other)
{
    switch (other.type_) {
    case String:
        new (&text_) RyJsonText(other.text_);
        break;
    case Object:
        // A null pointer stays null: the copy is still an Object that reads as empty, and
        // copyObject_ never gets a null dereference.
        new (&object_) std::shared_ptr<RyJsonObject>(other.object_ ? copyObject_(*other.object_) : nullptr);
        break;
    case Array:
        new (&array_) std::shared_ptr<RyJsonArray>(other.array_ ? copyArray_(*other.array_) : nullptr);
        break;
    default:
        // Null, Bool, Integer and Double own nothing, so one word is copied whichever of them it
        // is.
        integer_ = other.integer_;
        break;
    }
    type_ = other.type_;
}

void RyJsonValue::movePayload_(RyJsonValue& other) noexcept
{
    switch (other.type_) {
    case String:
        new (&text_) RyJsonText(std::move(other.text_));
        break;
    case Object:
        new (&object_) std::shared_ptr<RyJsonObject>(std::move(other.object_));
        break;
    case Array:
        new (&array_) std::shared_ptr<RyJsonArray>(std::move(other.array_));
        break;
    default:
        integer_ = other.integer_;
        break;
    }
    type_ = other.type_;
    // A moved-from text or pointer still needs its destructor. release_ picks it by other.type_,
    // so the type may become Null only after this call.
    other.release_();
    other.type_ = Null;
    other.integer_ = 0;
}

RyJsonValue::RyJsonValue(const RyJsonValue& other) : integer_(0)
{
    copyPayload_(other);
}

// The copy is finished before this value changes, so a std::bad_alloc leaves the old content in
// place; the move that follows cannot throw.
RyJsonValue& RyJsonValue::operator=(const RyJsonValue& other)
{
    if (this != &other) {
        // other may live inside this tree: copy it whole before releasing.
        RyJsonValue copy(other);
        *this = std::move(copy);
    }
    return *this;
}

RyJsonValue::RyJsonValue(RyJsonValue&& other) noexcept : integer_(0)
{
    movePayload_(other);
}

RyJsonValue& RyJsonValue::operator=(RyJsonValue&& other) noexcept
{
    if (this == &other)
        return *this;
    // other may be a member of the container this value holds: take it out
    // before that container is released.
    RyJsonValue taken(std::move(other));
    // This may destroy other along with the container that held it; from here on only taken may be
    // used.
    release_();
    type_ = Null;
    movePayload_(taken);
    return *this;
}

RyJsonValue::~RyJsonValue()
{
    release_();
}

// object may belong to this value's own tree: the temporary is a complete copy before the old
// content is released.
RyJsonValue& RyJsonValue::operator=(const RyJsonObject& object)
{
    *this = RyJsonValue(object);
    return *this;
}

bool RyJsonValue::toBool(bool defaultValue) const noexcept
{
    switch (type_) {
    case Bool:
        return bool_;
    case Integer:
        return integer_ != 0;
    case Double:
        return double_ != 0.0 || std::isnan(double_);
    // A String lands here too, so the text "true" gives the default; readJsonAs<bool> is the one
    // that parses texts.
    default:
        return defaultValue;
    }
}

int RyJsonValue::toInt(int defaultValue) const noexcept
{
    switch (type_) {
    case Bool:
        return bool_ ? 1 : 0;
    case Integer:
        // The low 32 bits, as the configuration readers rely on.
        return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long long>(integer_)));
    // A Double saturates where an Integer wraps: Integer 3000000000 gives -1294967296, Double 3e9
    // gives 2147483647.
    case Double:
        return saturatedInt(double_);
    default:
        return defaultValue;
    }
}

long long RyJsonValue::toLongLong() const noexcept
{
    switch (type_) {
    case Bool:
        return bool_ ? 1 : 0;
    case Integer:
        return integer_;
    case Double:
        return saturatedLongLong(double_);
    default:
        return 0;
    }
}

double RyJsonValue::toDouble(double defaultValue, int decimals) const noexcept
{
    switch (type_) {
    case Bool:
        return bool_ ? 1.0 : 0.0;
    case Integer:
        // Beyond 2^53 not every integer has a double: 9007199254740993 becomes 9007199254740992.
        return static_cast<double>(integer_);
    case Double:
        if (decimals > 0) {
            // For 1.25 and one decimal: 12.5 rounds to 13, and 13 / 10 gives 1.3.
            const double scale = std::pow(10.0, decimals);
            return std::round(double_ * scale) / scale;
        }
        return double_;
    default:
        return defaultValue;
    }
}

RyString RyJsonValue::toString(const RyString& defaultValue) const
{
    switch (type_) {
    case Null:
        return RyString("null");
    case Bool:
        return RyString(bool_ ? "true" : "false");
    case Integer:
        return RyString::number(integer_);
    case Double:
        return formatFixed(double_);
    case String:
        return RyString(text_.view());
    default:
        return defaultValue;
    }
}

RyJsonObject RyJsonValue::toObject() const
{
    // The type is tested first because object_ is alive in the union only for an Object.
    if (type_ == Object && object_)
        return *object_;
    return RyJsonObject();
}

RyJsonArray RyJsonValue::toArray() const
{
    if (type_ == Array && array_)
        return *array_;
    return RyJsonArray();
}

void RyJsonValue::ensureObject()
{
    if (type_ != Object)
        assignJsonObject(*this, RyJsonObject());
}

bool RyJsonValue::valueAtPath(const RyJsonValue& root, const RyString& path, RyJsonValue& out)
{
    RyString slashed = path;
    // For example a\b//c is split into a, b, an empty segment and c, and finds the same member as
    // a/b/c.
    slashed.replace(RyString("\\"), RyString("/"));
    // The walk only moves a pointer through the tree; nothing is copied until the whole path has
    // been found.
    const RyJsonValue* current = &root;
    for (const RyString& segment : slashed.split('/')) {
        if (segment.isEmpty())
            continue;
        if (current->type_ != Object || !current->object_)
            return false;
        const auto found = current->object_->find(segment);
        if (found == current->object_->end())
            return false;
        current = &*found;
    }
    // out may be root or lie inside it, since the assignment copies the found value before
    // releasing anything.
    out = *current;
    return true;
}

// Walks the overlay recursively and rebuilds only the differing branches: {"a":1,"b":{"c":2}} over
// {"a":1,"b":{"c":3}} gives {"b":{"c":2}}.
bool RyJsonValue::diffFrom(const RyJsonValue& base, RyJsonValue& out, const std::set<RyString>* touchedPaths,
                           const RyString& path) const
{
    // Arrays are compared and kept as a whole: [1,2] over [1,3] keeps [1,2], not just the second
    // element.
    if (type_ != Object) {
        if (jsonValuesEqual(*this, base) && !isTouchedPath(touchedPaths, path))
            return false;
        out = *this;
        return true;
    }
    // An empty Object over a base of another type is kept here, whereas over an Object base it
    // ends as no difference below.
    if ((!path.isEmpty() && isTouchedPath(touchedPaths, path)) || base.type_ != Object) {
        out = *this;
        return true;
    }
    RyJsonObject kept;
    if (object_) {
        static const RyJsonValue kAbsent;
        const RyJsonObject* baseMembers = base.object_.get();
        for (auto it = object_->begin(); it != object_->end(); ++it) {
            const RyString key = it.key();
            // When the base Object has a null pointer, each member is compared with Null, so a
            // Null member is dropped unless its path is touched.
            const RyJsonValue& memberBase = baseMembers != nullptr ? baseMembers->at(key) : kAbsent;
            const RyString memberPath = path.isEmpty() ? key : path + "/" + key;
            RyJsonValue memberOut;
            if (it->diffFrom(memberBase, memberOut, touchedPaths, memberPath))
                kept.insert(key, std::move(memberOut));
        }
    }
    // Answering false keeps the caller one level up from inserting an empty object for an
    // unchanged branch.
    if (kept.isEmpty())
        return false;
    out = RyJsonValue(std::make_shared<RyJsonObject>(std::move(kept)));
    return true;
}

void RyJsonValue::mergeFrom(const RyJsonValue& other)
{
    if (type_ == Object && other.type_ == Object) {
        // The merge runs on copies and replaces this value at the end, so other may be part of
        // this tree and a failed allocation leaves this value unchanged.
        RyJsonObject merged = toObject();
        merged.mergeFrom(other.toObject());
        *this = RyJsonValue(std::move(merged));
        return;
    }
    *this = other;
}

// Exact types are matched by name first; registered conversions are tried only when no name fits.
RyJsonValue RyJsonValue::fromAny(const RyAny& value)
{
    using ry::plat::typeNameOf;
    const std::string& name = value.typeName();
    if (name.empty())
        return RyJsonValue();
    if (name == typeNameOf<bool>())
        return RyJsonValue(value.get<bool>());
    if (name == typeNameOf<int>())
        return RyJsonValue(value.get<int>());
    // Unsigned and 64-bit integers have no converter to a JSON value; without
    // these two steps they would become Null or a String.
    if (name == typeNameOf<unsigned int>())
        return RyJsonValue(value.get<unsigned int>());
    if (name == typeNameOf<long long>())
        return RyJsonValue(value.get<long long>());
    // Widening keeps the float's exact value, so 0.1f becomes about 0.10000000149 and not 0.1.
    if (name == typeNameOf<float>())
        return RyJsonValue(static_cast<double>(value.get<float>()));
    if (name == typeNameOf<double>())
        return RyJsonValue(value.get<double>());
    if (name == typeNameOf<RyString>())
        return RyJsonValue(value.get<RyString>());
    if (name == typeNameOf<std::string>())
        return RyJsonValue(RyString(value.get<std::string>()));
    if (name == typeNameOf<RyJsonObject>())
        return RyJsonValue(value.get<RyJsonObject>());
    if (name == typeNameOf<RyJsonArray>())
        return RyJsonValue(value.get<RyJsonArray>());
    // Asked before the text conversions, so a type that offers both keeps its JSON structure
    // instead of becoming a String.
    if (value.canConvert<RyJsonValue>())
        return value.convert<RyJsonValue>().get<RyJsonValue>();
    if (value.canConvert<RyString>())
        return RyJsonValue(value.convert<RyString>().get<RyString>());
    if (value.canConvert<std::string>())
        return RyJsonValue(RyString(value.convert<std::string>().get<std::string>()));
    return RyJsonValue();
}

bool isIntegralJsonNumber(const RyJsonValue& value) noexcept
{
    if (value.isInteger())
        return true;
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // An infinity equals its own truncation, so it has to be excluded by isfinite.
    return std::isfinite(d) && std::trunc(d) == d;
}

bool jsonValuesEqual(const RyJsonValue& a, const RyJsonValue& b)
{
    // Numbers come before the type comparison because an Integer and a Double may be equal.
    if (a.isNumber() && b.isNumber()) {
        if (isIntegralJsonNumber(a) && isIntegralJsonNumber(b)) {
            const bool aInside = insideInt64(a);
            const bool bInside = insideInt64(b);
            if (aInside && bInside)
                return a.toLongLong() == b.toLongLong();
            // Saturation would make 1e19 equal 2e19 and 2^63 equal INT64_MAX.
            if (a.isInteger() || b.isInteger())
                return false;
        }
        // Reached when either side has a fraction or is not finite, and for two integral Doubles
        // of which at least one is outside the 64-bit range.
        return a.toDouble() == b.toDouble();
    }
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case RyJsonValue::Null:
        return true;
    case RyJsonValue::Bool:
        return a.toBool() == b.toBool();
    case RyJsonValue::String:
        // Compares the stored texts in place; toString would copy both.
        return a.text_.view() == b.text_.view();
    case RyJsonValue::Object: {
        // Stands in for a null pointer, so an Object without a container equals one with an empty
        // container.
        static const RyJsonObject kEmpty;
        const RyJsonObject& left = a.objectPointer() ? *a.objectPointer() : kEmpty;
        const RyJsonObject& right = b.objectPointer() ? *b.objectPointer() : kEmpty;
        // Needed because the loop walks only left: {"a":1} against {"a":1,"b":2} would otherwise
        // find a match for each left member.
        if (left.size() != right.size())
            return false;
        for (auto it = left.begin(); it != left.end(); ++it) {
            auto other = right.find(it.key());
            if (other == right.end() || !jsonValuesEqual(*it, *other))
                return false;
        }
        return true;
    }
    case RyJsonValue::Array: {
        static const RyJsonArray kEmpty;
        const RyJsonArray& left = a.arrayPointer() ? *a.arrayPointer() : kEmpty;
        const RyJsonArray& right = b.arrayPointer() ? *b.arrayPointer() : kEmpty;
        // Also keeps right.at(i) within range in the loop below.
        if (left.size() != right.size())
            return false;
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (!jsonValuesEqual(left.at(i), right.at(i)))
                return false;
        }
        return true;
    }
    default:
        return false;
    }
}

bool isTouchedPath(const std::set<RyString>* touchedPaths, const RyString& path)
{
    if (touchedPaths == nullptr)
        return false;
    const RyString normalised(normalizeConfigPath(path));
    if (normalised.isEmpty())
        return false;
    // Only path is normalised here, so the entries of the set must already be in
    // normalizeConfigPath's form to match.
    return touchedPaths->count(normalised) != 0;
}

void assignJsonObject(RyJsonValue& value, const RyJsonObject& object)
{
    // The temporary is a full copy before value lets go of its content, so object may come from
    // value itself.
    value = RyJsonValue(object);
}

std::vector<RyJsonValue> copyJsonValueList(const std::vector<RyJsonValue>& list)
{
    std::vector<RyJsonValue> copy;
    copy.reserve(list.size());
    for (const RyJsonValue& value : list)
        copy.push_back(value);
    return copy;
}

// Numbers and Bool share toInt and so its wrapping: Integer 4294967297 reads as 1. For a String
// the result of convertTextTo is passed on, so text that does not convert reports failure.
template <>
bool readJsonAs<int>(const RyJsonValue& value, int& out)
{
    switch (value.type()) {
    case RyJsonValue::Integer:
    case RyJsonValue::Double:
    case RyJsonValue::Bool:
        out = value.toInt();
        return true;
    case RyJsonValue::String:
        return convertTextTo<int>(value.toString(), out);
    default:
        return false;
    }
}

template <>
bool readJsonAs<bool>(const RyJsonValue& value, bool& out)
{
    switch (value.type()) {
    case RyJsonValue::Bool:
    case RyJsonValue::Integer:
        out = value.toBool();
        return true;
    case RyJsonValue::Double:
        // 1e30 saturates to LLONG_MAX and reads as true, -0.0 becomes 0 and reads as false; 0.5 is
        // not integral and takes toBool, giving true.
        out = isIntegralJsonNumber(value) ? value.toLongLong() != 0 : value.toBool();
        return true;
    case RyJsonValue::String:
        return convertTextTo<bool>(value.toString(), out);
    default:
        return false;
    }
}

template <>
bool readJsonAs<RyString>(const RyJsonValue& value, RyString& out)
{
    // Checked first because toString would also turn numbers into text and Null into "null".
    if (!value.isString())
        return false;
    out = value.toString();
    return true;
}
