// CoordResult: the answer of every coordination-store operation, a code, a
// message for the failure and the value on success.
//
// A plain value; the message is for people and logs (it never carries a
// secret), the code is what callers branch on: the HTTP layer turns
// NotFound into 404, Conflict into 409, Invalid into 400, Unavailable into
// 503 and Failed into 500.
#pragma once

#include <string>
#include <utility>

enum class CoordCode { Ok, NotFound, Conflict, Invalid, Unavailable, Failed };

// The value of an operation that answers nothing but its outcome.
struct CoordNone {};

template <typename T = CoordNone>
struct [[nodiscard]] CoordResult {
    CoordCode code = CoordCode::Ok;
    std::string message;
    T value{};

    bool ok() const noexcept { return code == CoordCode::Ok; }

    static CoordResult success(T result) { return CoordResult{CoordCode::Ok, {}, std::move(result)}; }
    static CoordResult failure(CoordCode failureCode, std::string text)
    {
        return CoordResult{failureCode, std::move(text), T{}};
    }
    // The code and message of another failed result, for passing it up.
    template <typename U>
    static CoordResult from(const CoordResult<U>& other)
    {
        return CoordResult{other.code, other.message, T{}};
    }
};

// The name of a code ("ok", "not found", ...), for log lines.
const char* coordCodeName(CoordCode code) noexcept;
