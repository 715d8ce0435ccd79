// randomBytes: bytes from the system's preferred random generator, for keys,
// nonces and masks that must not be guessed.
//
// Any thread. It blocks only until the generator is seeded (early boot).
// Tests replace the generator through ScopedRandomSource to make it fail or
// to make its output known.
#pragma once

#include <cstddef>

namespace ry::plat {

// Fills `size` bytes at `out`; false (nothing promised about the buffer) when
// `out` is null, `size` is 0 or the generator fails.
bool randomBytes(void* out, std::size_t size) noexcept;

// A generator with randomBytes' contract; null means the system's.
using RandomSource = bool (*)(void* out, std::size_t size);

// While it lives, randomBytes asks `source` instead of the system (after the
// null and 0 checks). Not for concurrent use with other overrides.
class ScopedRandomSource {
public:
    explicit ScopedRandomSource(RandomSource source) noexcept;
    ~ScopedRandomSource();
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

private:
    RandomSource previous_;
};

}  // namespace ry::plat
