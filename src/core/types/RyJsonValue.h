// One JSON value (RFC 8259) of the framework's in-memory model: control
// messages, configuration layers, settings and HTTP bodies are held in it
// between parsing and writing.
//
// A value behaves as a value type: copying copies the whole tree, so two
// values never share a container after a copy. The one exception is the
// constructor from a shared RyJsonObject pointer, which refers to that very
// object (the writer and path setter build members in place with it).
//
// The payload is one of bool, integer, double, text or a container pointer,
// selected by type(): a value is 24 bytes, whatever it holds, so arrays and
// object members stay compact. Texts up to 15 bytes live inside the value;
// longer ones are shared immutable blocks (RyJsonText), so copying a tree
// copies no long text. An Object whose object pointer is empty
// reads as an empty object, an Array with an empty pointer as an empty array;
// the pointer of the other container kind always reads as empty.
//
// Threads: no lock. A tree may be read from several threads at once; it must
// not be changed while any other thread reads or changes it.
//
// Failures: conversions, equality, path lookup, diff and merge never throw and
// never log; they report absence by their default, their bool result or an
// empty container. Allocation failure propagates as std::bad_alloc.
#pragma once

#include "core/types/RyJsonText.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

class RyAny;
class RyJsonArray;
class RyJsonObject;

class RyJsonValue {
public:
    // The numbers are part of the model: other layers store and compare them.
    enum Type : std::int32_t {
        Null = 0,
        Bool = 1,
        Integer = 2,
        Double = 3,
        String = 4,
        Object = 5,
        Array = 6,
    };

    // Null.
    RyJsonValue() noexcept;
    RyJsonValue(bool value) noexcept;
    // Integer; int, long (int64_t) and long long all make an Integer.
    RyJsonValue(int value) noexcept;
    RyJsonValue(long value) noexcept;
    RyJsonValue(long long value) noexcept;
    RyJsonValue(unsigned int value) noexcept;
    RyJsonValue(double value) noexcept;
    // String holding a copy of the text; a null C string gives the empty text.
    RyJsonValue(const RyString& text);
    RyJsonValue(const char* text);
    // Object / Array holding a new deep copy of the argument.
    RyJsonValue(const RyJsonObject& object);
    RyJsonValue(const RyJsonArray& array);
    // Object / Array holding a new container that takes over the argument.
    RyJsonValue(RyJsonObject&& object);
    RyJsonValue(RyJsonArray&& array);
    // Object referring to that very object (no copy); a null pointer reads
    // as an empty object.
    explicit RyJsonValue(std::shared_ptr<RyJsonObject> object) noexcept;

    // Copies the payload and gives a container a new deep copy.
    // Self-assignment does nothing.
    RyJsonValue(const RyJsonValue& other);
    RyJsonValue& operator=(const RyJsonValue& other);
    // Takes the payload; the source becomes Null. Self-move does nothing.
    RyJsonValue(RyJsonValue&& other) noexcept;
    RyJsonValue& operator=(RyJsonValue&& other) noexcept;
    ~RyJsonValue();

    // Makes this an Object holding a new deep copy of object, releasing what
    // it held before.
    RyJsonValue& operator=(const RyJsonObject& object);

    Type type() const noexcept { return type_; }
    bool isNull() const noexcept { return type_ == Null; }
    bool isBool() const noexcept { return type_ == Bool; }
    bool isInteger() const noexcept { return type_ == Integer; }
    bool isDouble() const noexcept { return type_ == Double; }
    bool isNumber() const noexcept { return type_ == Integer || type_ == Double; }
    bool isString() const noexcept { return type_ == String; }
    bool isObject() const noexcept { return type_ == Object; }
    bool isArray() const noexcept { return type_ == Array; }

    // Scalar conversions; none throws.
    //   toBool:     Bool as is; Integer != 0; Double != 0 (NaN counts as
    //               != 0); others the default.
    //   toInt:      Bool 0/1; Integer its low 32 bits; Double truncated
    //               toward zero, saturated to the int range, NaN 0; others
    //               the default.
    //   toLongLong: Bool 0/1; Integer as is; Double truncated, saturated,
    //               NaN 0; others 0.
    //   toDouble:   Bool 0.0/1.0; Integer as is; Double as is, or rounded to
    //               `decimals` places (halves away from zero) when
    //               decimals > 0; others the default.
    //   toString:   Null "null"; Bool "true"/"false"; Integer decimal; Double
    //               printf "%f" (1.5 -> "1.500000"); String the text; Object
    //               and Array the default.
    bool toBool(bool defaultValue = false) const noexcept;
    int toInt(int defaultValue = 0) const noexcept;
    long long toLongLong() const noexcept;
    double toDouble(double defaultValue = 0.0, int decimals = 0) const noexcept;
    RyString toString(const RyString& defaultValue = RyString()) const;
    // A short text of the value, for logs and plain response bodies: Bool
    // "true"/"false"; Integer decimal; Double in the general format with six
    // significant digits, C locale ("0.1", "1e+21", "1.23457e+06", "-0"), and
    // "null" for NaN and infinities, as the JSON writer writes them; String
    // in double quotes, escaped as the JSON writer escapes; Object
    // "RyJsonValue(Object)"; Array "RyJsonValue(Array)"; Null "null".
    RyString toDebugString() const;
    // Independent deep copies of the members / elements; empty for any other
    // type (and for an empty pointer).
    RyJsonObject toObject() const;
    RyJsonArray toArray() const;

    // Makes a value that is not an Object an empty Object (assignJsonObject);
    // an Object, even with an empty pointer, stays as it is.
    void ensureObject();

    // Looks path up from root: '\' counts as '/', empty segments are skipped;
    // each segment must name a member of an Object (arrays are never
    // entered). On success copies the found value into out (root itself for a
    // path without segments) and answers true; otherwise out is untouched.
    static bool valueAtPath(const RyJsonValue& root, const RyString& path, RyJsonValue& out);

    // The overlay this value forms over base: true when something must be
    // kept, with that part written to out (out is untouched on false). An
    // Object overlay keeps the members whose own diff is true; a touched path
    // (isTouchedPath) or a base that is not an Object keeps the whole
    // overlay; a non-Object overlay is kept unless it equals base and is not
    // touched. `path` is this value's slash path from the top (empty there).
    // Members only in base are never reported.
    bool diffFrom(const RyJsonValue& base, RyJsonValue& out, const std::set<RyString>* touchedPaths = nullptr,
                  const RyString& path = RyString()) const;

    // Deep merge: two Objects merge member by member (RyJsonObject::mergeFrom)
    // into a new container; otherwise this value becomes a copy of other.
    void mergeFrom(const RyJsonValue& other);

    // A value from a variant, by its held type: empty -> Null; bool -> Bool;
    // int, unsigned int and long long -> Integer; float, double -> Double;
    // RyString, std::string -> String; RyJsonObject / RyJsonArray -> a deep
    // copy; otherwise through a registered conversion to RyJsonValue, then to
    // RyString, then to std::string; otherwise Null. A registered conversion
    // that delivers another type than promised lets RyAny::get's
    // std::runtime_error through.
    static RyJsonValue fromAny(const RyAny& value);

    // The containers as held (may be null, and always null for a value of
    // another type); for the document layer, which builds and walks trees in
    // place.
    const std::shared_ptr<RyJsonObject>& objectPointer() const noexcept
    {
        return type_ == Object ? object_ : emptyObjectPointer_();
    }
    const std::shared_ptr<RyJsonArray>& arrayPointer() const noexcept
    {
        return type_ == Array ? array_ : emptyArrayPointer_();
    }

private:
    // Builds and walks trees in place.
    friend class RyJsonDocument;
    friend bool jsonValuesEqual(const RyJsonValue& a, const RyJsonValue& b);

    // An Array holding that container (no copy).
    static RyJsonValue adoptArray_(std::shared_ptr<RyJsonArray> array) noexcept;
    // A String taking over the text.
    explicit RyJsonValue(RyJsonText&& text) noexcept;

    // New deep copies held by a shared pointer.
    static std::shared_ptr<RyJsonObject> copyObject_(const RyJsonObject& object);
    static std::shared_ptr<RyJsonArray> copyArray_(const RyJsonArray& array);

    static const std::shared_ptr<RyJsonObject>& emptyObjectPointer_() noexcept;
    static const std::shared_ptr<RyJsonArray>& emptyArrayPointer_() noexcept;

    // The payload's destructor; the type is left as it was.
    void release_() noexcept;
    // Constructs this (released) value's payload from other's.
    void copyPayload_(const RyJsonValue& other);
    void movePayload_(RyJsonValue& other) noexcept;

    Type type_ = Null;
    union {
        bool bool_;
        long long integer_;
        double double_;
        RyJsonText text_;
        std::shared_ptr<RyJsonObject> object_;
        std::shared_ptr<RyJsonArray> array_;
    };
};

// True for an Integer and for a finite Double without fractional part.
bool isIntegralJsonNumber(const RyJsonValue& value) noexcept;

// Deep equality. Numbers: two integral values inside the signed 64-bit range
// compare as integers (1 == 1.0, 2^53 + 1 != 2^53), an integral Double outside
// that range never equals an Integer, every other pair of numbers compares as
// doubles (NaN equals nothing). Null == Null; Bool, String by value; Objects
// with the same keys mapping to equal values; Arrays pair by pair in order.
// Every other pair is unequal (true != 1, "1" != 1).
bool jsonValuesEqual(const RyJsonValue& a, const RyJsonValue& b);

// False without a set; otherwise whether the set holds normalizeConfigPath
// (path), an empty normalised path counting as no path.
bool isTouchedPath(const std::set<RyString>* touchedPaths, const RyString& path);

// Makes value an Object holding a new deep copy of object, releasing what it
// held before.
void assignJsonObject(RyJsonValue& value, const RyJsonObject& object);

// Copy-constructs the list element by element.
std::vector<RyJsonValue> copyJsonValueList(const std::vector<RyJsonValue>& list);

// Typed reads for configuration getters; on false out is untouched.
//   int:      Integer its low 32 bits; Double truncated toward zero (saturated,
//             NaN 0); Bool 0/1; String convertTextTo<int>; others fail.
//   bool:     Bool; Integer != 0; integral Double (saturated to 64 bits)
//             != 0, other Double != 0 (NaN true); String convertTextTo<bool>;
//             others fail.
//   RyString: only a String, giving its text.
template <typename T>
bool readJsonAs(const RyJsonValue& value, T& out);
template <>
bool readJsonAs<int>(const RyJsonValue& value, int& out);
template <>
bool readJsonAs<bool>(const RyJsonValue& value, bool& out);
template <>
bool readJsonAs<RyString>(const RyJsonValue& value, RyString& out);
