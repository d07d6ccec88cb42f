/*
 * Ties the core registers' textual names to libunicorn's register ids in one constant table, which
 * callers can walk whole or search for a single name.
 */
#include "trelvan/sim/core_registers.h"

#include <unicorn/unicorn.h>

namespace trelvan::sim {

namespace {

constexpr CoreRegisterName kNames[] = {
    {"r0", UC_ARM_REG_R0},     {"r1", UC_ARM_REG_R1},   {"r2", UC_ARM_REG_R2},
    {"r3", UC_ARM_REG_R3},     {"r4", UC_ARM_REG_R4},   {"r5", UC_ARM_REG_R5},
    {"r6", UC_ARM_REG_R6},     {"r7", UC_ARM_REG_R7},   {"r8", UC_ARM_REG_R8},
    {"r9", UC_ARM_REG_R9},     {"r10", UC_ARM_REG_R10}, {"r11", UC_ARM_REG_R11},
    {"r12", UC_ARM_REG_R12},   {"sp", UC_ARM_REG_SP},   {"lr", UC_ARM_REG_LR},
    {"pc", UC_ARM_REG_PC},     {"xpsr", UC_ARM_REG_XPSR}, {"msp", UC_ARM_REG_MSP},
    {"psp", UC_ARM_REG_PSP},   {"primask", UC_ARM_REG_PRIMASK}, {"basepri", UC_ARM_REG_BASEPRI},
    {"faultmask", UC_ARM_REG_FAULTMASK}, {"control", UC_ARM_REG_CONTROL},
};

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const CoreRegisterName> core_register_names() { return kNames; }

// Matches the exact lower-case spelling: "sp" is found, while "SP" or "r13" gives nullopt.
std::optional<int> core_register(std::string_view name) {
    for (const auto& r : kNames)
        if (name == r.name) return r.uc_reg;
    return std::nullopt;
}

}  // namespace trelvan::sim
