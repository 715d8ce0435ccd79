// Environment reads that a privileged start cannot steer.
//
// A program started with a file capability (or set-user-id) runs in
// secure-execution mode: its caller chose the environment, so variables that
// pick code to load or authorities to trust must not be taken from it.
//
// secureExecution() answers the kernel's verdict for this process (fixed at
// exec). secureEnvironmentValue() answers a variable's value, or nothing when
// it is unset or the process runs in secure-execution mode. Safe on any
// thread; the environment itself must not be changed concurrently (the C
// library's rule).
#pragma once

#include <optional>
#include <string>

namespace ry::plat {

bool secureExecution() noexcept;

std::optional<std::string> secureEnvironmentValue(const char* name);

// Tests only: makes secureExecution() answer `secure`; no value restores the
// kernel's answer.
void TEST_setSecureExecution(std::optional<bool> secure) noexcept;

}  // namespace ry::plat
