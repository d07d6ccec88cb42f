// Constants and helpers shared by the board's own source files.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "trelvan/sim/board.h"

namespace trelvan::sim::detail {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kExcReturnMin = 0xFF000000;
constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kXpsrRealigned = 1u << 9;
constexpr uint32_t kControlFpca = 1u << 2;
constexpr uint32_t kControlSpsel = 1u << 1;
constexpr uint32_t kControlSfpa = 1u << 3;
// Run the loop at least this often so that the limits are checked.
constexpr uint64_t kHeartbeatCycles = 1u << 20;
// A fast run shorter than this counts as a miss of its entry block; after
// this many misses the block is left to the exact engine.
constexpr uint64_t kFastMinRun = 1024;
constexpr uint32_t kFastMisses = 4;

// The core registers in unicorn's numbering: R0-R12, SP, LR, PC (in this
// order, so that kCoreRegs[n] is Rn), then xPSR.
constexpr int kCoreRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                             UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
                             UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                             UC_ARM_REG_PC, UC_ARM_REG_XPSR};

// unicorn interrupt numbers on M-profile
constexpr uint32_t kIntrUdef = 1, kIntrSvc = 2, kIntrBkpt = 7, kIntrExcExit = 8;
constexpr uint32_t kIntrNocp = 17, kIntrInvstate = 18, kIntrStkof = 19, kIntrUnaligned = 22;

// Fault status: CFSR (MMFSR, BFSR, UFSR) and HFSR bits.
constexpr uint32_t kCfsrIaccviol = 1u << 0, kCfsrDaccviol = 1u << 1, kCfsrMmarvalid = 1u << 7;
constexpr uint32_t kCfsrIbuserr = 1u << 8, kCfsrPreciserr = 1u << 9, kCfsrUnstkerr = 1u << 11;
constexpr uint32_t kCfsrStkerr = 1u << 12, kCfsrBfarvalid = 1u << 15;
constexpr uint32_t kCfsrUndefinstr = 1u << 16, kCfsrInvstate = 1u << 17, kCfsrInvpc = 1u << 18;
constexpr uint32_t kCfsrNocp = 1u << 19, kCfsrStkof = 1u << 20, kCfsrUnaligned = 1u << 24;
constexpr uint32_t kCfsrDivbyzero = 1u << 25;
constexpr uint32_t kHfsrForced = 1u << 30;

// The configurable fault that CFSR bits belong to (MMFSR, BFSR, UFSR); no
// bits is HardFault itself.
constexpr int fault_kind(uint32_t cfsr_bits) {
    return (cfsr_bits & 0xFF) ? kMemManage : (cfsr_bits & 0xFF00) ? kBusFault : cfsr_bits ? kUsageFault : kHardFault;
}

// "HardFault", "SysTick", "IRQ 7".
std::string exception_name(int exc);
// The name of the device's handler for exception exc ("HardFault_Handler",
// "EXTI15_10_IRQHandler"); "" for reserved vectors.
std::string handler_symbol(int exc);
bool is_handler_symbol(const std::string& name);

inline std::string hex(uint32_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << v;
    return s.str();
}

// "0x0000ABCD": all eight digits, as the file, loader and serve messages show an address.
inline std::string hex32(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

inline void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw SimError(std::string(what) + ": " + uc_strerror(err));
}

}  // namespace trelvan::sim::detail
