// RySignalKey: the identity of a signal for connections made with the
// signal's member-function pointer.
//
// A key is the run-time type of the member-function pointer plus the pointer's
// raw bytes. The signal function builds the key of its own pointer and every
// connecting caller builds the key of the same pointer, so both produce the
// same bytes. This relies on signal functions being non-virtual and on every
// signal keeping its own code address (no identical-code folding at link
// time).
//
// A plain value: copies are independent; const use from several threads is
// safe.
#pragma once

#include <cstring>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

class RySignalKey {
public:
    // The key of `signal`, a pointer to a member function.
    template <typename MemberPointer>
    static RySignalKey of(MemberPointer signal)
    {
        static_assert(std::is_member_function_pointer_v<MemberPointer>,
                      "a signal key is built from a member-function pointer");
        std::string bytes(sizeof(signal), '\0');
        std::memcpy(bytes.data(), &signal, sizeof(signal));
        return RySignalKey(typeid(MemberPointer), std::move(bytes));
    }

    RySignalKey(std::type_index type, std::string bytes);

    const std::type_index& type() const noexcept { return type_; }
    const std::string& bytes() const noexcept { return bytes_; }

    // Equal: same type and same bytes.
    friend bool operator==(const RySignalKey& a, const RySignalKey& b) noexcept;
    // Different types order by the type information's own before relation;
    // equal types by the bytes, byte by byte as unsigned values over the
    // common length, the shorter first when that part is equal.
    friend bool operator<(const RySignalKey& a, const RySignalKey& b) noexcept;

private:
    std::type_index type_;
    std::string bytes_;
};
