// PasswordHasher: the stored form of a user's password,
// "scrypt$<N>$<r>$<p>$<salt base64>$<key base64>" (a 16-byte random salt, a
// 32-byte key, standard base64 with padding). The default hasher is the
// service's: N 2^15, r 8, p 1, "scrypt$32768$8$1$...". A hasher with a
// smaller cost exists for tests that sign in many times; it reads and writes
// only texts of its own cost.
//
// Immutable once made, so one hasher serves any number of threads; each hash
// or check costs one scrypt run (with the default cost about 32 MiB of
// memory for a moment). Password and key buffers are wiped before they are
// released.
#pragma once

#include "core/platform/crypto/PasswordKdf.h"

#include <string>
#include <string_view>

class PasswordHasher {
public:
    using Cost = ry::plat::PasswordKdfCost;

    // The service's cost.
    PasswordHasher();
    explicit PasswordHasher(Cost cost);

    // The stored text of `password` with a fresh salt; empty when the random
    // generator or the key derivation fails.
    std::string hash(std::string_view password) const;

    // True when `stored` is exactly of the form above (this hasher's cost, a
    // salt of 16 bytes, a key of 32, canonical base64) and `password` derives
    // the same key, compared in constant time. Anything else is false, never
    // an exception.
    bool verify(std::string_view password, std::string_view stored) const;

    // The same work as a verify against a stored hash, for a sign-in whose
    // e-mail is unknown, so the answer time does not tell which e-mails
    // exist. Always false.
    bool verifyDummy(std::string_view password) const;

    const Cost& cost() const { return cost_; }

private:
    Cost cost_;
    std::string prefix_;  // "scrypt$<N>$<r>$<p>$"
};
