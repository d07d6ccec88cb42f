// Arm semihosting: console output and the exit status of a test image.
#include "board_internal.h"

#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

using namespace detail;

namespace {

// Semihosting operations
constexpr uint32_t kSysWriteC = 0x03, kSysWrite0 = 0x04, kSysWrite = 0x05;
constexpr uint32_t kSysExit = 0x18, kSysExitExtended = 0x20;
constexpr uint32_t kAdpStoppedApplicationExit = 0x20026;

}  // namespace

void Board::semihost(RunResult& result) {
    uint32_t op = reg(UC_ARM_REG_R0);
    uint32_t arg = reg(UC_ARM_REG_R1);
    switch (op) {
        case kSysWriteC: {
            char c = 0;
            read_mem(arg, &c, 1);
            console_put(c);
            break;
        }
        case kSysWrite0:
            for (char c = 0;; ++arg) {
                read_mem(arg, &c, 1);
                if (!c) break;
                console_put(c);
            }
            break;
        case kSysWrite: {
            uint32_t block[3];
            read_mem(arg, block, sizeof block);
            // The length is the guest's: checked against its memory before
            // anything is allocated for it.
            uint32_t addr = block[1], len = block[2];
            if (!in_memory(addr, len)) {
                flag("semihosting", "SYS_WRITE of " + std::to_string(len) + " bytes at " + hex(addr) +
                                        " outside eflash and SRAM: nothing written");
                set_reg(UC_ARM_REG_R0, len);  // bytes not written
                break;
            }
            std::string text(len, '\0');
            read_mem(addr, text.data(), text.size());
            for (char c : text) console_put(c);
            set_reg(UC_ARM_REG_R0, 0);
            break;
        }
        case kSysExit:
            result = {StopReason::Exit, arg == kAdpStoppedApplicationExit ? 0 : 1, pc(), "semihosting exit"};
            break;
        case kSysExitExtended: {
            uint32_t block[2];
            read_mem(arg, block, sizeof block);
            int status = block[0] == kAdpStoppedApplicationExit ? int(block[1]) : 1;
            result = {StopReason::Exit, status, pc(), "semihosting exit"};
            break;
        }
        default:
            flag("semihosting", "unsupported operation " + hex(op));
            set_reg(UC_ARM_REG_R0, UINT32_MAX);
    }
    set_reg(UC_ARM_REG_PC, pc() + 2);
}

}  // namespace trelvan::sim
