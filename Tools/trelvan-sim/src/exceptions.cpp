// Armv8-M exceptions of the core: the priority decision, entry and return on
// the main or the process stack, the faults the core raises and the traps of
// CCR (unaligned access, divide by zero).
//
// libunicorn reads the special registers (PRIMASK, BASEPRI, FAULTMASK, MSP,
// PSP) as 0 and ignores writes to them while the thread is unprivileged, as
// MRS and MSR would there. The board's reg() and set_reg() step into handler
// mode for such an access and back (an IPSR write, which also moves SP
// between the two stacks exactly as the core does); entry and return do
// their work in handler mode.
#include "board_internal.h"
#include "blocks.h"

#include "blocks.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

using namespace detail;

namespace {

constexpr uint32_t kControlNpriv = 1u << 0;
constexpr uint32_t kXpsrItBits = 0x0600FC00;

bool is_wide(uint16_t hw) { return (hw & 0xF800) >= 0xE800; }
constexpr uint32_t kIpsrMask = 0x1FF;

// EXC_RETURN: Secure state, default register stacking; FType, Mode and SPSEL
// vary.
constexpr uint32_t kExcReturnFixed = 0xFFFFFFE1;
constexpr uint32_t kExcReturnNoFp = 1u << 4, kExcReturnThread = 1u << 3, kExcReturnPsp = 1u << 2;

constexpr uint32_t kFrameWords = 8, kFpFrameWords = 26;

struct StatusBit {
    uint32_t bit;
    const char* name;
};
constexpr StatusBit kCfsrBits[] = {
    {kCfsrIaccviol, "IACCVIOL"}, {kCfsrDaccviol, "DACCVIOL"}, {kCfsrMmarvalid, "MMARVALID"},
    {kCfsrIbuserr, "IBUSERR"},   {kCfsrPreciserr, "PRECISERR"}, {kCfsrUnstkerr, "UNSTKERR"},
    {kCfsrStkerr, "STKERR"},     {kCfsrBfarvalid, "BFARVALID"}, {kCfsrUndefinstr, "UNDEFINSTR"},
    {kCfsrInvstate, "INVSTATE"}, {kCfsrInvpc, "INVPC"},         {kCfsrNocp, "NOCP"},
    {kCfsrStkof, "STKOF"},       {kCfsrUnaligned, "UNALIGNED"}, {kCfsrDivbyzero, "DIVBYZERO"},
};

// "UsageFault (CFSR UNALIGNED)", "HardFault (HFSR FORCED, CFSR DIVBYZERO)".
std::string describe(int exc, uint32_t cfsr, bool forced) {
    std::string bits;
    for (const auto& b : kCfsrBits)
        if (cfsr & b.bit) bits += std::string(bits.empty() ? "" : " ") + b.name;
    std::string out = exception_name(exc) + " (";
    if (forced) out += "HFSR FORCED" + std::string(bits.empty() ? "" : ", ");
    if (!bits.empty()) out += "CFSR " + bits;
    return out + ")";
}

constexpr int kFrameRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};

}  // namespace

std::string detail::exception_name(int exc) {
    switch (exc) {
        case kNmi: return "NMI";
        case kHardFault: return "HardFault";
        case kMemManage: return "MemManage";
        case kBusFault: return "BusFault";
        case kUsageFault: return "UsageFault";
        case kSvCall: return "SVCall";
        case kDebugMonitor: return "DebugMonitor";
        case kPendSv: return "PendSV";
        case kSysTick: return "SysTick";
        default: return exc >= kFirstIrq ? "IRQ " + std::to_string(exc - kFirstIrq) : "exception " + std::to_string(exc);
    }
}

namespace {
// The device's vector table: exceptions 1 to 15, then IRQ 0 to 55.
constexpr const char* kSystem[16] = {
    "", "Reset_Handler", "NMI_Handler", "HardFault_Handler", "MemManage_Handler", "BusFault_Handler",
    "UsageFault_Handler", "", "", "", "", "SVC_Handler", "DebugMon_Handler", "", "PendSV_Handler",
    "SysTick_Handler"};
constexpr const char* kIrq[] = {
    "WDT", "LVD", "RTC", "", "EFC", "SRAM_PARITY", "CLKRDY", "EXTI0", "EXTI1", "EXTI2",
    "EXTI3", "EXTI4", "DMA1", "DMA2", "ADC12", "", "DAC", "COMP1_2", "USB", "CAN1",
    "CAN2", "EXTI9_5", "TIM1_BRK_UP_TRG_COM", "TIM1_CC", "TIM2", "TIM3", "TIM6", "TIM7", "TIM8_BRK_UP_TRG_COM",
    "TIM8_CC", "TIM15", "TIM16", "TIM17", "I2C1", "I2C2", "SPI1", "SPI2", "SPI3", "I2S1", "I2S2",
    "UART1", "UART2", "UART3", "UART4", "EXTI15_10", "USB_WAKEUP", "LPUART1", "LPTIM1", "", "AES",
    "FPU", "", "STOP_RESET", "TIM4", "COMP3_4", "IWDT_WAKEUP"};
static_assert(std::size(kIrq) == 56, "one name per interrupt of the device");
}  // namespace

std::string detail::handler_symbol(int exc) {
    if (exc >= 0 && exc < kFirstIrq) return kSystem[exc];
    size_t irq = size_t(exc - kFirstIrq);
    if (exc < kFirstIrq || irq >= std::size(kIrq) || *kIrq[irq] == 0) return "";
    return std::string(kIrq[irq]) + "_IRQHandler";
}

bool detail::is_handler_symbol(const std::string& name) {
    for (int exc = 1; exc < kFirstIrq + int(std::size(kIrq)); ++exc)
        if (!name.empty() && handler_symbol(exc) == name) return true;
    return false;
}

// ---- special registers ------------------------------------------------------


bool Board::privileged_read(int uc_reg) {
    switch (uc_reg) {
        case UC_ARM_REG_MSP:
        case UC_ARM_REG_PSP:
        case UC_ARM_REG_PRIMASK:
        case UC_ARM_REG_BASEPRI:
        case UC_ARM_REG_BASEPRI_MAX:
        case UC_ARM_REG_FAULTMASK: return true;
        default: return false;
    }
}

Board::HandlerModeAccess::HandlerModeAccess(uc_struct* engine) : uc(engine) {
    uint32_t control = 0;
    uc_reg_read(uc, UC_ARM_REG_XPSR, &xpsr);
    uc_reg_read(uc, UC_ARM_REG_CONTROL, &control);
    lifted = (xpsr & kIpsrMask) == 0 && (control & kControlNpriv);
    if (!lifted) return;
    uint32_t handler = xpsr | kReset;
    uc_reg_write(uc, UC_ARM_REG_XPSR, &handler);
}

Board::HandlerModeAccess::~HandlerModeAccess() {
    if (lifted) uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
}

Nvic::Masks Board::masks() {
    // Four priority bits are implemented: BASEPRI's low nibble has no effect.
    return {bool(reg(UC_ARM_REG_PRIMASK) & 1), uint8_t(reg(UC_ARM_REG_BASEPRI) & 0xF0),
            bool(reg(UC_ARM_REG_FAULTMASK) & 1)};
}

// ---- the priority decision ----------------------------------------------------

void Board::take_pending_exception(RunResult& result) {
    int next = nvic_->highest_pending();
    if (next && nvic_->can_preempt(next, masks())) take_exception(next, result);
    // Anything still pending waits for its masks or for a return: the code
    // hook watches for the instructions that can lower them.
    watch_unmask_ = nvic_->highest_pending() != Nvic::kNoException;
}

// Instructions the code hook looks at while a trap is on or an exception
// waits for its masks. False stops the core before the instruction.
bool Board::watch_instruction(uint32_t pc) {
    uint16_t hw = halfword(pc);
    if (div0_trap_ && (hw & 0xFFD0) == 0xFB90) {  // SDIV, UDIV
        uint16_t hw2 = halfword(pc + 2);
        unsigned rm = hw2 & 0xF;
        if ((hw2 & 0xF0F0) == 0xF0F0 && rm <= 12 && reg(UC_ARM_REG_R0 + int(rm)) == 0) {
            // Inside an IT block the engine runs on to the block's end: the
            // stop undoes what ran from here.
            trap_instruction(kCfsrDivbyzero, pc);
            uc_emu_stop(uc_);
            return false;
        }
    }
    if (cur_fp_check_ && is_wide(hw) && detail::is_fp_instruction(hw, halfword(pc + 2))) {
        bool privileged = current_exception() != 0 || !(reg(UC_ARM_REG_CONTROL) & kControlNpriv);
        if (!scb_->fp_access(privileged)) {
            trap_instruction(kCfsrNocp, pc);
            uc_emu_stop(uc_);
            return false;
        }
    }
    if (pc == strex_fails_at_) {
        strex_fails_at_ = kNoStrex;
        refresh_slow_path();
        // STREX Rd, Rt, [Rn, #imm]: Rd in bits 11:8; the byte, halfword and
        // doubleword forms: bits 3:0. Rd = 1 (failed), nothing stored.
        uint16_t hw2 = halfword(pc + 2);
        unsigned rd = (hw & 0xFFF0) == 0xE840 ? (hw2 >> 8) & 0xF : hw2 & 0xF;
        set_reg(UC_ARM_REG_R0 + int(rd), 1);
        set_reg(UC_ARM_REG_PC, pc + 4);
        ++instructions_;
        uc_emu_stop(uc_);
        return false;
    }
    if (watch_unmask_) {
        bool cpsie = (hw & 0xFFFC) == 0xB660;
        bool msr = (hw & 0xFFF0) == 0xF380 && (halfword(pc + 2) & 0xD000) == 0x8000;
        bool isb = hw == 0xF3BF && (halfword(pc + 2) & 0xFFF0) == 0x8F60;
        // Stop after it: the run loop decides again before the next one.
        if (cpsie || msr || isb) deadline_ = instructions_ + 1;
    }
    return true;
}

// ---- CCR traps ----------------------------------------------------------------

// The trap checks follow CCR at every run start (a CCR store stops the core).
// UNALIGN_TRP installs a data access hook, which libunicorn compiles into the
// translated code: the translations are flushed whenever it comes or goes.
void Board::sync_traps() {
    div0_trap_ = scb_->div0_trap();
    fp_denied_ = !scb_->fp_full_access();
    bool want = scb_->unaligned_trap();
    if (want == (unaligned_hook_ != 0)) return;
    if (want) {
        uc_hook h;
        check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Board::unaligned_hook),
                          this, 1, 0),
              "unaligned access hook");
        unaligned_hook_ = h;
    } else {
        uc_hook_del(uc_, unaligned_hook_);
        unaligned_hook_ = 0;
    }
    memory_hooks_changed();
}

// An instruction a trap faults, though the engine may run it (and, inside
// an IT block, the rest of the block): the registers as before it, and the
// memory it and what followed stored over while the data access hook is in.
void Board::trap_instruction(uint32_t cfsr_bits, uint32_t pc) {
    trapped_.pending = true;
    trapped_.cfsr = cfsr_bits;
    trapped_.pc = pc;
    trapped_.undo.clear();
    for (int i = 0; i < 13; ++i) trapped_.regs[i] = reg(UC_ARM_REG_R0 + i);
    trapped_.regs[13] = reg(UC_ARM_REG_SP);
    trapped_.regs[14] = reg(UC_ARM_REG_LR);
    trapped_.regs[15] = reg(UC_ARM_REG_XPSR);
    // Inside an IT block the engine's xPSR may lack the IT state: the block's layout has it.
    if (cur_it_ && cur_block_) {
        uint32_t i = cur_block_->index_of(pc);
        if (i < cur_block_->n)
            trapped_.regs[15] = (trapped_.regs[15] & ~kXpsrItMask) | xpsr_it_bits(cur_block_->it_state(i, cur_it_entry_));
    }
    for (int i = 0; i < 32; ++i) trapped_.fp[i] = reg(UC_ARM_REG_S0 + i);
    trapped_.fp[32] = reg(UC_ARM_REG_FPSCR);
    deadline_ = 0;  // stop at the next boundary the engine gives
}

// Every data access while UNALIGN_TRP is set. A halfword or word access that
// is not aligned to its size (a doubleword one to a word) faults. The engine
// completes the instruction, so the first such access of it records the
// registers (not yet written by it) and every store the memory it overwrites,
// and the next instruction boundary undoes it and raises the fault.
void Board::unaligned_hook(uc_struct*, int type, uint64_t address, int size, int64_t, void* user) {
    Board& b = *static_cast<Board*>(user);
    uint32_t addr = uint32_t(address);
    if (!b.trapped_.pending) {
        unsigned align = size >= 4 ? 4 : unsigned(size);
        if (align < 2 || addr % align == 0) return;
        b.trap_instruction(kCfsrUnaligned, b.last_pc_);
    }
    if (type == UC_MEM_WRITE && in_sram(addr, uint32_t(size))) {
        TrappedInstruction::Undo u{addr, unsigned(size), {}};
        b.read_mem(addr, u.bytes, u.size);
        b.trapped_.undo.push_back(u);
    }
}

void Board::undo_trapped_instruction() {
    for (auto it = trapped_.undo.rbegin(); it != trapped_.undo.rend(); ++it) write_mem(it->addr, it->bytes, it->size);
    for (int i = 0; i < 13; ++i) set_reg(UC_ARM_REG_R0 + i, trapped_.regs[i]);
    set_reg(UC_ARM_REG_SP, trapped_.regs[13]);
    set_reg(UC_ARM_REG_LR, trapped_.regs[14]);
    set_reg(UC_ARM_REG_XPSR, trapped_.regs[15]);
    for (int i = 0; i < 32; ++i) set_reg(UC_ARM_REG_S0 + i, trapped_.fp[i]);
    set_reg(UC_ARM_REG_FPSCR, trapped_.fp[32]);
    set_reg(UC_ARM_REG_PC, trapped_.pc);
    trapped_.pending = false;
}

// ---- entry and return -----------------------------------------------------------

// Armv8-M exception entry: stack the frame on the stack in use (the process
// stack when thread mode runs on it), with the FP context when the FPU is in
// use, realigned to 8 bytes; EXC_RETURN in LR; vector through VTOR. A frame
// that cannot be pushed is a BusFault (STKERR) taken instead, the exception
// staying pending.
void Board::take_exception(int exc, RunResult& result) {
    uint32_t control = reg(UC_ARM_REG_CONTROL);
    uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    bool thread = (xpsr & kIpsrMask) == 0;
    bool on_psp = thread && (control & kControlSpsel);
    bool fp = control & kControlFpca;
    uint32_t sp = reg(UC_ARM_REG_SP);
    uint32_t frame_words = fp ? kFpFrameWords : kFrameWords;
    uint32_t new_sp = sp - frame_words * 4;
    if (new_sp & 4) {
        new_sp -= 4;
        xpsr |= kXpsrRealigned;
    } else {
        xpsr &= ~kXpsrRealigned;
    }
    uint32_t frame[kFpFrameWords] = {};
    for (int i = 0; i < 6; ++i) frame[i] = reg(kFrameRegs[i]);
    frame[6] = pc();
    frame[7] = xpsr;
    if (fp) {
        for (int i = 0; i < 16; ++i) frame[8 + i] = reg(UC_ARM_REG_S0 + i);
        frame[24] = reg(UC_ARM_REG_FPSCR);
    }
    int taken = exc;
    uint32_t limit = on_psp ? stack_.psp_limit : stack_.msp_limit;
    if (sp >= frame_words * 4 && new_sp < limit) {
        // Below the stack limit: nothing of the frame is written, SP stops at
        // the limit, and a UsageFault (STKOF) is taken instead, the exception
        // staying pending.
        nvic_->set_pending(exc);
        std::string what = "exception frame push to " + hex(new_sp) + " below the stack limit " + hex(limit) +
                           " for " + exception_name(exc);
        taken = fault_exception(kCfsrStkof, pc(), 0, what, result);
        if (!taken) return;
        new_sp = limit;
    } else if (sp >= frame_words * 4 && in_sram(new_sp, frame_words * 4)) {
        write_mem(new_sp, frame, frame_words * 4);
    } else {
        nvic_->set_pending(exc);
        std::string what = "exception frame push to " + hex(new_sp) + " for " + exception_name(exc);
        taken = fault_exception(kCfsrStkerr, pc(), 0, what, result);
        if (!taken) return;
    }
    uint32_t exc_return = kExcReturnFixed | (fp ? 0 : kExcReturnNoFp) | (thread ? kExcReturnThread : 0) |
                          (on_psp ? kExcReturnPsp : 0);
    // Active before pending clears: a level line still high keeps it pending
    // only while it is not active.
    nvic_->set_active(taken, true);
    nvic_->clear_pending(taken);
    // Handler mode first: every special register is writable there, and SP is
    // the main stack.
    set_reg(UC_ARM_REG_XPSR, kXpsrThumb | uint32_t(taken));
    set_reg(on_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, new_sp);
    set_reg(UC_ARM_REG_CONTROL, control & ~(kControlFpca | kControlSpsel));
    set_reg(UC_ARM_REG_LR, exc_return);
    if (fp) {
        // Eager preservation: the frame holds what lazy preservation would
        // write by the handler's first FP instruction.
        scb_->set_fpcar(new_sp + kFrameWords * 4);
        set_reg(UC_ARM_REG_FPSCR, scb_->fpdscr());
    }
    uint32_t vector = read32(scb_->vtor() + 4 * uint32_t(taken));
    if (vector == 0) throw SimError(exception_name(taken) + " taken with an empty vector");
    // The vector's bit 0 is the Thumb state: clear, the handler's first
    // instruction faults (INVSTATE).
    if (!(vector & 1)) set_reg(UC_ARM_REG_XPSR, uint32_t(taken));
    set_reg(UC_ARM_REG_PC, vector & ~1u);
    spin_check_ = true;
    note_stack(new_sp, on_psp);
    if (observer_) observer_->exception_entry(taken, new_sp);
}

// exc_return is the branch target as the engine reports it, without bit 0.
//
// As the architecture's exception return does: the EXC_RETURN value and the
// returning exception are checked first (an invalid value, or an exception
// that is not active, is INVPC: the exception is deactivated and the fault
// taken by tail-chaining from handler mode, nothing popped); then the
// exception is deactivated and the frame popped, and a stacked xPSR whose
// exception number the return cannot have (not 0 for thread mode; 0, or no
// active exception, for handler mode) is INVPC too, entered with that frame
// left on its stack.
void Board::exception_return(uint32_t exc_return, RunResult& result) {
    exc_return |= 1;
    int exc = current_exception();
    if (exc == 0) {
        // EXC_RETURN is only special in handler mode: here it is an address
        // in the execute-never system region.
        raise_fault(kCfsrIaccviol, last_pc_, 0, "branch to execute-never address " + hex(exc_return), result);
        return;
    }
    bool to_thread = exc_return & kExcReturnThread;
    bool psp = exc_return & kExcReturnPsp;
    bool fp = !(exc_return & kExcReturnNoFp);
    if ((exc_return & ~(kExcReturnNoFp | kExcReturnThread | kExcReturnPsp)) != kExcReturnFixed || (psp && !to_thread) ||
        !Nvic::valid(exc) || !nvic_->active(exc)) {
        // Deactivated all the same (FAULTMASK with it), then the fault.
        if (Nvic::valid(exc)) nvic_->set_active(exc, false);
        if (exc != kNmi) set_reg(UC_ARM_REG_FAULTMASK, 0);
        raise_return_fault("exception return with invalid EXC_RETURN " + hex(exc_return), 0xF0000000 | exc_return,
                           result);
        return;
    }
    int stack = psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP;
    uint32_t sp = reg(stack);
    uint32_t words = fp ? kFpFrameWords : kFrameWords;
    uint32_t frame[kFpFrameWords];
    if (uc_mem_read(uc_, sp, frame, words * 4) != UC_ERR_OK) {
        result = {StopReason::Fault, 1, last_pc_,
                  "exception return from " + exception_name(exc) + " with its frame at unreadable " + hex(sp)};
        return;
    }
    int stacked = int(frame[7] & kIpsrMask);
    bool stacked_ok = to_thread ? stacked == 0
                                : stacked != 0 && stacked != exc && Nvic::valid(stacked) && nvic_->active(stacked);
    nvic_->set_active(exc, false);
    if (exc != kNmi) set_reg(UC_ARM_REG_FAULTMASK, 0);
    for (int i = 0; i < 6; ++i) set_reg(kFrameRegs[i], frame[i]);
    if (fp) {
        for (int i = 0; i < 16; ++i) set_reg(UC_ARM_REG_S0 + i, frame[8 + i]);
        set_reg(UC_ARM_REG_FPSCR, frame[24]);
    }
    if (!stacked_ok) {
        // The core pops the frame and pushes it back for the fault: it stays
        // where it is, and the fault returns through the same EXC_RETURN.
        if (observer_) observer_->exception_return(sp);
        raise_return_fault("exception return to a frame with IPSR " + std::to_string(stacked) + " for " +
                               (to_thread ? "thread mode" : "handler mode"),
                           exc_return, result);
        return;
    }
    sp += words * 4;
    if (frame[7] & kXpsrRealigned) sp += 4;
    // Every special register while still in handler mode; the xPSR write
    // leaves it (and moves SP to the process stack when SPSEL says so).
    set_reg(stack, sp);
    uint32_t control = reg(UC_ARM_REG_CONTROL) & ~(kControlFpca | kControlSpsel);
    set_reg(UC_ARM_REG_CONTROL, control | (fp ? kControlFpca : 0) | (to_thread && psp ? kControlSpsel : 0));
    // The stacked Thumb bit too: a frame without it (a thread frame made
    // by hand without xPSR.T) faults at its first instruction (INVSTATE).
    set_reg(UC_ARM_REG_XPSR, frame[7] & ~kXpsrRealigned);
    set_reg(UC_ARM_REG_PC, frame[6] & ~1u);
    spin_check_ = current_exception() != 0;
    if (observer_) observer_->exception_return(sp - words * 4 - ((frame[7] & kXpsrRealigned) ? 4 : 0));
    find_strex_after_return();
}

// The code an exception returns to: a STREX it reaches in a straight line,
// before any LDREX, CLREX or instruction that may branch, is paired with an
// LDREX from before the exception, whose entry cleared the local monitor.
void Board::find_strex_after_return() {
    strex_fails_at_ = kNoStrex;
    uint32_t pc = this->pc();
    for (int n = 0; n < 16 && in_memory(pc, 4); ++n) {
        uint16_t h1 = halfword(pc);
        if (!is_wide(h1)) {
            bool branch = (h1 & 0xF000) == 0xD000 || (h1 & 0xF800) == 0xE000 || (h1 & 0xFF00) == 0x4700 ||
                          (h1 & 0xFF87) == 0x4687 || (h1 & 0xFF87) == 0x4487 || (h1 & 0xF500) == 0xB100 ||
                          (h1 & 0xFF00) == 0xBD00 || (h1 & 0xFF00) == 0xBE00 || ((h1 & 0xFF00) == 0xBF00 && (h1 & 0xF));
            if (branch) return;
            pc += 2;
            continue;
        }
        uint16_t h2 = halfword(pc + 2);
        unsigned op = (h2 >> 4) & 0xF;
        bool strex = (h1 & 0xFFF0) == 0xE840 || ((h1 & 0xFFF0) == 0xE8C0 && (op == 4 || op == 5 || op == 7));
        if (strex) {
            // (Inside an IT block it may not run: left to the engine.)
            if (!(reg(UC_ARM_REG_XPSR) & kXpsrItBits)) {
                strex_fails_at_ = pc;
                refresh_slow_path();
            }
            return;
        }
        bool ldrex = (h1 & 0xFFF0) == 0xE850 || ((h1 & 0xFFF0) == 0xE8D0 && (op == 4 || op == 5 || op == 7));
        bool clrex = h1 == 0xF3BF && (h2 & 0xFFF0) == 0x8F20;
        bool hint = h1 == 0xF3AF || h1 == 0xF3BF;                                // NOP, WFI..., DSB, DMB, ISB
        bool branch = ((h1 & 0xF800) == 0xF000 && (h2 & 0x8000) && !hint) ||    // B, BL, MSR, MRS
                      ((h1 & 0xFE50) == 0xE810 && (h2 & 0x8000)) ||             // LDM with PC
                      ((h1 & 0xFE10) == 0xF810 && (h2 >> 12) == 15) ||          // a load to PC
                      ((h1 & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000);     // TBB, TBH
        if (ldrex || clrex || branch) return;
        pc += 4;
    }
}

// INVPC raised by an exception return: taken by tail-chaining, in handler
// mode on the main stack, with no frame pushed; LR holds `lr`.
void Board::raise_return_fault(const std::string& what, uint32_t lr, RunResult& result) {
    if (catch_fault(kCfsrInvpc, last_pc_, 0, what, result)) {
        caught_fault_.tail_chain = true;
        caught_fault_.lr = lr;
        return;
    }
    int exc = fault_exception(kCfsrInvpc, last_pc_, 0, what, result);
    if (exc) tail_chain_fault(exc, lr);
}

void Board::tail_chain_fault(int exc, uint32_t lr) {
    nvic_->set_active(exc, true);
    nvic_->clear_pending(exc);
    set_reg(UC_ARM_REG_XPSR, kXpsrThumb | uint32_t(exc));
    set_reg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) & ~kControlSpsel);
    set_reg(UC_ARM_REG_LR, lr);
    uint32_t vector = read32(scb_->vtor() + 4 * uint32_t(exc));
    if (vector == 0) throw SimError(exception_name(exc) + " taken with an empty vector");
    if (!(vector & 1)) set_reg(UC_ARM_REG_XPSR, uint32_t(exc));
    set_reg(UC_ARM_REG_PC, vector & ~1u);
    spin_check_ = true;
    if (observer_) observer_->exception_entry(exc, reg(UC_ARM_REG_SP));
}

// ---- faults -------------------------------------------------------------------------

// Records a fault and decides the exception that takes it: the configurable
// fault its CFSR bits belong to, or HardFault (HFSR.FORCED) when that one is
// disabled or cannot preempt; no CFSR bits is HardFault itself. Returns 0,
// with a lockup in result, when not even HardFault can preempt.
int Board::fault_exception(uint32_t cfsr_bits, uint32_t fault_pc, uint32_t addr, const std::string& what,
                           RunResult& result) {
    int kind = fault_kind(cfsr_bits);
    Nvic::Masks m = masks();
    bool forced = kind == kHardFault || !nvic_->enabled(kind) || !nvic_->can_preempt(kind, m);
    int exc = forced ? kHardFault : kind;
    std::string where = what + " at PC " + hex(fault_pc) + (addr ? ", address " + hex(addr) : "");
    if (!nvic_->can_preempt(exc, m)) {
        result = {StopReason::Fault, 1, fault_pc,
                  "lockup: " + where + ": " + describe(exc, cfsr_bits, forced) + " while in " +
                      (current_exception() ? exception_name(current_exception()) : "thread mode with FAULTMASK set")};
        return 0;
    }
    scb_->record_fault(cfsr_bits, forced ? kHfsrForced : 0, addr);
    last_fault_ = where + ": " + describe(exc, cfsr_bits, forced);
    return exc;
}

void Board::raise_fault(uint32_t cfsr_bits, uint32_t fault_pc, uint32_t addr, const std::string& what,
                        RunResult& result) {
    if (catch_fault(cfsr_bits, fault_pc, addr, what, result)) return;
    int exc = fault_exception(cfsr_bits, fault_pc, addr, what, result);
    if (!exc) return;
    set_reg(UC_ARM_REG_PC, fault_pc);
    take_exception(exc, result);
}

}  // namespace trelvan::sim
