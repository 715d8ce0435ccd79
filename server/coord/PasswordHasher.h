// PasswordHasher: the stored form of a user's password,
// "scrypt$32768$8$1$<salt base64>$<key base64>" (N 2^15, r 8, p 1, a 16-byte
// random salt, a 32-byte key, standard base64 with padding).
//
// Static functions, safe on any thread; each hash or check costs one scrypt
// run (about 32 MiB of memory for a moment). Password and key buffers are
// wiped before they are released.
#pragma once

#include <string>
#include <string_view>

class PasswordHasher {
public:
    // The stored text of `password` with a fresh salt; empty when the random
    // generator or the key derivation fails.
    static std::string hash(std::string_view password);

    // True when `stored` is exactly of the form above (the same cost, a salt
    // of 16 bytes, a key of 32, canonical base64) and `password` derives the
    // same key, compared in constant time. Anything else is false, never an
    // exception.
    static bool verify(std::string_view password, std::string_view stored);

    // The same work as a verify against a stored hash, for a sign-in whose
    // e-mail is unknown, so the answer time does not tell which e-mails
    // exist. Always false.
    static bool verifyDummy(std::string_view password);
};
