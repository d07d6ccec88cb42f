/*
 * Runs single functions of a firmware image on the simulated board. Construction loads the image
 * and runs its reset path up to main, so calls find initialised data. A call then sets up
 * registers and stack as a C caller would and runs until the function returns into a breakpoint
 * stub in SRAM. Test buffers come from an arena below that stub, and board memory persists from
 * one call to the next.
 */
#include "trelvan/sim/harness.h"

#include <unicorn/unicorn.h>

#include <sstream>

namespace trelvan::sim {

namespace {
constexpr uint16_t kBkptReturn = 0xBE00;  // BKPT #0: the harness's return stub
constexpr uint32_t kStubBytes = 16;
constexpr uint32_t kStackReserve = 0x1000;  // below the image's stack top, for calls
}  // namespace

Harness::Harness(const std::string& elf_path, BoardConfig config)
    : image_(elf_path), board_(std::make_unique<Board>(config)) {
    board_->load(image_);
    board_->reset();
    // Word 0 of the vector table is the initial stack pointer.
    stack_top_ = board_->read32(0);
    // Buffers go between the end of the image's data and its stack, from the
    // stack down: the image's own heap grows up from the end of its data.
    auto heap = image_.find("__heap_start");
    arena_lo_ = heap ? heap->value : kSramBase + kSramSize / 2;
    // With a stack top of 0x20008000 the arena ends at 0x20007000, and the stub then takes the 16
    // bytes from 0x20006ff0.
    arena_hi_ = (stack_top_ - kStackReserve) & ~7u;
    if (arena_lo_ + kStubBytes >= arena_hi_) throw SimError(elf_path + ": no SRAM left for test buffers");
    arena_hi_ -= kStubBytes;
    stub_ = arena_hi_;
    uint16_t stub[2] = {kBkptReturn, kBkptReturn};
    board_->write_mem(stub_, stub, sizeof stub);
    arena_next_ = arena_hi_;

    // Run the reset path until main.
    board_->stop_at(image_.address("main"));
    // A reset path that hangs ends in the error below instead of running forever.
    board_->set_instruction_budget(kDefaultBudget);
    RunResult r = board_->run();
    board_->clear_stop_at();
    board_->clear_instruction_budget();
    if (r.reason != StopReason::StopAddress)
        throw SimError(elf_path + ": reset path did not reach main: " + r.message);
}

uint32_t Harness::call(const std::string& function, std::initializer_list<uint32_t> args, uint64_t budget) {
    return call_at(image_.address(function), std::vector<uint32_t>(args), budget);
}

uint32_t Harness::call_at(uint32_t address, const std::vector<uint32_t>& args, uint64_t budget) {
    Board& b = *board_;
    static constexpr int arg_regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    // Each call starts again at the top of the stack, overwriting what earlier code left there.
    uint32_t sp = stack_top_;
    size_t stacked = args.size() > 4 ? args.size() - 4 : 0;
    sp -= uint32_t(stacked * 4);
    // Rounding down leaves any padding above the arguments: with five, sp is 8 below the top and
    // the fifth lies at sp itself.
    sp &= ~7u;  // AAPCS: 8-byte aligned at the call
    for (size_t i = 0; i < args.size(); ++i) {
        if (i < 4) b.set_reg(arg_regs[i], args[i]);
        else b.write32(sp + uint32_t(4 * (i - 4)), args[i]);
    }
    b.set_reg(UC_ARM_REG_SP, sp);
    // Bit 0 set keeps the core in Thumb state on return.
    b.set_reg(UC_ARM_REG_LR, stub_ | 1);
    b.set_reg(UC_ARM_REG_PC, address & ~1u);
    // Only the Thumb bit is set, so flags and exception number start at zero.
    b.set_reg(UC_ARM_REG_XPSR, 1u << 24);
    uint64_t start = b.instructions();
    b.set_instruction_budget(budget);
    RunResult r = b.run();
    b.clear_instruction_budget();
    last_instructions_ = b.instructions() - start;
    std::string name = image_.function_at(address);
    if (r.reason == StopReason::InstructionLimit) {
        std::ostringstream s;
        s << name << " did not return within " << budget << " instructions (PC 0x" << std::hex << r.pc << ")";
        throw SimError(s.str());
    }
    // A BKPT in the called code stops the run as well; only the stub's address means a return.
    if (r.reason != StopReason::Breakpoint || r.pc != stub_) throw SimError(name + " did not return: " + r.message);
    last_r0_ = b.reg(UC_ARM_REG_R0);
    last_r1_ = b.reg(UC_ARM_REG_R1);
    return last_r0_;
}

uint32_t Harness::alloc(uint32_t bytes, uint32_t align) {
    // Checked first, as the subtraction below would wrap for a large size.
    if (bytes > arena_next_ - arena_lo_) throw SimError("test buffers exceed the free SRAM");
    // Buffers grow downwards: 10 bytes aligned to 8 from 0x20006ff0 give 0x20006fe0. Rounding can
    // still pass the lower limit, hence the second check.
    uint32_t addr = (arena_next_ - bytes) / align * align;
    if (addr < arena_lo_) throw SimError("test buffers exceed the free SRAM");
    arena_next_ = addr;
    return addr;
}

uint32_t Harness::alloc_bytes(const std::vector<uint8_t>& bytes, uint32_t align) {
    uint32_t addr = alloc(uint32_t(bytes.size()), align);
    write(addr, bytes);
    return addr;
}

// Releases every buffer at once, without clearing it; earlier addresses will be handed out again.
void Harness::free_all() { arena_next_ = arena_hi_; }

std::vector<uint8_t> Harness::read(uint32_t addr, uint32_t len) const {
    std::vector<uint8_t> out(len);
    board_->read_mem(addr, out.data(), len);
    return out;
}

void Harness::write(uint32_t addr, const std::vector<uint8_t>& bytes) { board_->write_mem(addr, bytes.data(), bytes.size()); }

}  // namespace trelvan::sim
