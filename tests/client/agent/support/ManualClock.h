// ManualClock: calendar time a test sets by hand (milliseconds since 1970).
#pragma once

#include <cstdint>

namespace cplanetest {

class ManualClock {
public:
    std::int64_t nowMs() const noexcept { return nowMs_; }
    void set(std::int64_t ms) noexcept { nowMs_ = ms; }
    void advance(std::int64_t ms) noexcept { nowMs_ += ms; }

private:
    std::int64_t nowMs_ = 1'700'000'000'000;
};

}  // namespace cplanetest
