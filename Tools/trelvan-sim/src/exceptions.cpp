// Armv8-M exception entry and return, and the faults the core raises.
#include "board_internal.h"

#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

using namespace detail;

// Armv8-M exception entry: stack the frame (with the FP context when the FPU
// is in use), realign to 8 bytes, EXC_RETURN in LR, vector through VTOR.
void Board::take_exception(int exc) {
    uint32_t control = reg(UC_ARM_REG_CONTROL);
    int current = current_exception();
    if (current == 0 && (control & kControlSpsel)) throw SimError("process stack in use: not supported by the board");
    bool fp = control & kControlFpca;
    uint32_t sp = reg(UC_ARM_REG_SP);
    uint32_t frame_words = fp ? 26 : 8;
    uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    uint32_t new_sp = sp - frame_words * 4;
    if (new_sp & 4) {
        new_sp -= 4;
        xpsr |= kXpsrRealigned;
    } else {
        xpsr &= ~kXpsrRealigned;
    }
    uint32_t frame[26] = {};
    static constexpr int regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i) frame[i] = reg(regs[i]);
    frame[6] = pc();
    frame[7] = xpsr;
    if (fp) {
        for (int i = 0; i < 16; ++i) frame[8 + i] = reg(UC_ARM_REG_S0 + i);
        frame[24] = reg(UC_ARM_REG_FPSCR);
    }
    try {
        write_mem(new_sp, frame, frame_words * 4);
    } catch (const SimError&) {
        throw SimError("stack overflow on exception entry: SP " + hex(sp));
    }
    nvic_->clear_pending(exc);
    nvic_->set_active(exc, true);
    uint32_t exc_return = current != 0 ? 0xFFFFFFF1 : 0xFFFFFFF9;
    if (fp) exc_return &= ~(1u << 4);
    set_reg(UC_ARM_REG_SP, new_sp);
    set_reg(UC_ARM_REG_LR, exc_return);
    set_reg(UC_ARM_REG_XPSR, kXpsrThumb | uint32_t(exc));
    if (fp) set_reg(UC_ARM_REG_CONTROL, control & ~kControlFpca);
    uint32_t vector = read32(find<Scb>()->vtor() + 4 * uint32_t(exc));
    if (vector == 0) throw SimError("exception " + std::to_string(exc) + " taken with an empty vector");
    set_reg(UC_ARM_REG_PC, vector & ~1u);
    spin_check_ = true;
}

void Board::exception_return(uint32_t exc_return) {
    int exc = current_exception();
    if (exc == 0) throw SimError("exception return " + hex(exc_return) + " in thread mode");
    nvic_->set_active(exc, false);
    bool fp = !(exc_return & (1u << 4));
    uint32_t sp = reg(UC_ARM_REG_SP);
    uint32_t frame[26];
    read_mem(sp, frame, (fp ? 26 : 8) * 4);
    static constexpr int regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i) set_reg(regs[i], frame[i]);
    if (fp) {
        for (int i = 0; i < 16; ++i) set_reg(UC_ARM_REG_S0 + i, frame[8 + i]);
        set_reg(UC_ARM_REG_FPSCR, frame[24]);
    }
    sp += (fp ? 26 : 8) * 4;
    if (frame[7] & kXpsrRealigned) sp += 4;
    set_reg(UC_ARM_REG_SP, sp);
    // CONTROL while still in handler mode, where a special-register write is
    // privileged whatever the thread returned to.
    if (fp) set_reg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) | kControlFpca);
    set_reg(UC_ARM_REG_XPSR, (frame[7] & ~kXpsrRealigned) | kXpsrThumb);
    set_reg(UC_ARM_REG_PC, frame[6] & ~1u);
    spin_check_ = current_exception() != 0;
}

// A fault the core raised: escalate to HardFault when its handler is disabled
// or cannot preempt; a fault that cannot be taken at all is a lockup.
void Board::raise_fault(int kind, uint32_t fault_pc, uint32_t addr, const std::string& what, RunResult& result) {
    Scb& scb = *find<Scb>();
    std::string where = what + " at PC " + hex(fault_pc) + (addr ? ", address " + hex(addr) : "");
    int exc = kind;
    bool primask = reg(UC_ARM_REG_PRIMASK) & 1;
    int exec_prio = nvic_->execution_priority(primask);
    if (!scb.fault_enabled(kind) || nvic_->priority(kind) >= exec_prio) exc = kHardFault;
    if (exc == kHardFault && nvic_->priority(kHardFault) >= exec_prio) {
        result = {StopReason::Fault, 1, fault_pc, "lockup: " + where + " while in exception " + std::to_string(current_exception())};
        return;
    }
    uint32_t cfsr = kind == kBusFault ? (1u << 15 | 1u << 9) : kind == kUsageFault ? 1u : 0;
    scb.record_fault(cfsr, addr, exc == kHardFault ? 1u << 30 : 0);
    last_fault_ = where;
    set_reg(UC_ARM_REG_PC, fault_pc);
    take_exception(exc);
}

}  // namespace trelvan::sim
