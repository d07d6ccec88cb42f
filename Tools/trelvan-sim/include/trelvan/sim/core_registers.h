// The core registers by the names a user gives them (serve's "reg", the
// scenario steps), with the unicorn numbers Board::reg and Board::set_reg take.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace trelvan::sim {

struct CoreRegisterName {
    const char* name;
    int uc_reg;
};

// r0..r12, sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask, control,
// in that order.
std::span<const CoreRegisterName> core_register_names();

// The unicorn number of the register called `name` (lower case), or nullopt.
std::optional<int> core_register(std::string_view name);

}  // namespace trelvan::sim
