// Arm semihosting: console output (the console is the one file, ":tt") and
// the exit status of a test image.
#include "board_internal.h"

#include <cstring>

#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

using namespace detail;

namespace {

// Semihosting operations
constexpr uint32_t kSysOpen = 0x01, kSysClose = 0x02, kSysWriteC = 0x03, kSysWrite0 = 0x04, kSysWrite = 0x05;
constexpr uint32_t kSysIsTty = 0x09, kSysExit = 0x18, kSysExitExtended = 0x20;
constexpr uint32_t kAdpStoppedApplicationExit = 0x20026;

// The console is the only file: ":tt" opened for reading is handle 0 (no
// input is offered: SYS_READ stays unsupported), for writing 1 (standard
// output), for appending 2 (standard error). Images that write to 1 and 2
// without opening them keep working.
constexpr uint32_t kStdin = 0, kStdout = 1, kStderr = 2;
constexpr uint32_t kModeWrite = 4, kModeAppend = 8, kModeLast = 11;
constexpr uint32_t kFailed = UINT32_MAX;
bool is_console(uint32_t handle) { return handle <= kStderr; }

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
        case kSysOpen: {
            // Host files stay out of the firmware's reach: only ":tt" opens.
            uint32_t block[3];
            read_mem(arg, block, sizeof block);
            uint32_t name = block[0], mode = block[1], len = block[2];
            char text[3] = {};
            bool tt = len == 3 && in_memory(name, 3) && mode <= kModeLast;
            if (tt) read_mem(name, text, 3);
            if (!tt || std::memcmp(text, ":tt", 3) != 0) {
                flag("semihosting", "SYS_OPEN of anything but \":tt\" refused");
                set_reg(UC_ARM_REG_R0, kFailed);
                break;
            }
            set_reg(UC_ARM_REG_R0, mode >= kModeAppend ? kStderr : mode >= kModeWrite ? kStdout : kStdin);
            break;
        }
        case kSysClose:
        case kSysIsTty: {
            uint32_t handle = 0;
            read_mem(arg, &handle, 4);
            bool ok = is_console(handle);
            set_reg(UC_ARM_REG_R0, op == kSysClose ? (ok ? 0 : kFailed) : (ok ? 1 : 0));
            break;
        }
        case kSysWrite: {
            uint32_t block[3];
            read_mem(arg, block, sizeof block);
            if (block[0] != kStdout && block[0] != kStderr) {
                flag("semihosting", "SYS_WRITE to handle " + std::to_string(block[0]) + ", not the console: nothing written");
                set_reg(UC_ARM_REG_R0, block[2]);
                break;
            }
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
