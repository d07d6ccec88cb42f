// The fast engine against the per-instruction reference over generated
// programs: straight-line code and counted loops of ALU, shifted-register,
// multiply, DSP (parallel add/subtract, SEL, saturation), FP, load/store and
// IT-block instructions, with peripheral reads that hand the core from one
// engine to the other and back. Every program must end with the same
// instruction and cycle counts, core and FP registers, flags (GE included),
// memory and bus trace. TRELVAN_ENGINE_DIFF_PROGRAMS sets how many (make
// fuzz runs more), TRELVAN_ENGINE_DIFF_SEED the first seed.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "trelvan/sim/harness.h"

using namespace trelvan::sim;

namespace {

// The firmware image that both machines load. Its own tests are not run here; it supplies the
// environment in which call_at() runs the generated code.
const std::string kHost = TRELVAN_FW_DIR "/tests/firmware/it_test/it_test.elf";
constexpr uint32_t kProgram = 0x00040000;  // eflash the host image leaves free
constexpr uint32_t kPeripheral = 0x40021028;  // RCC AHBENR: a read without side effects
constexpr uint32_t kBufferBytes = 256;

// Registers: r0-r9 are the program's, r10 counts loops, r11 holds the
// peripheral address, r12 the data buffer.
class Generator {
public:
    // A seed names a program within one build: the algorithm of uniform_int_distribution and the
    // order in which the operands of | call pick() are left to the implementation, so another
    // toolchain may generate other code from the same seed.
    explicit Generator(uint32_t seed) : rng_(seed) {}

    std::vector<uint16_t> program() {
        code_.clear();
        // Comes first so that the carry, GE and the conditions of IT blocks depend on the random
        // r9 that Machine::run() loads, not on what the caller left in the flags.
        wide(0xF380 | 9, 0x8C00);  // MSR APSR_nzcvqg, r9: random flags and GE
        int segments = pick(2, 6);
        for (int s = 0; s < segments; ++s) {
            // Drawn once per segment, before its code is generated, so a loop body either may hold
            // peripheral reads or has none at all.
            periph_ = pick(0, 1);  // loops without peripheral reads stay on the fast engine
            if (pick(0, 2) == 0) loop();
            else straight(pick(5, 40));
        }
        // LR still holds the caller's return address, since the generated instructions write no
        // core register above r10.
        code_.push_back(0x4770);  // BX LR
        return code_;
    }

private:
    // Both ends are included: pick(0, 2) == 0 is true one time in three.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    uint16_t low() { return uint16_t(pick(0, 7)); }
    // Stops at r9 so that no generated instruction overwrites the loop counter, the peripheral
    // address, the buffer address, SP, LR or PC.
    uint16_t reg() { return uint16_t(pick(0, 9)); }
    void wide(uint16_t h1, uint16_t h2) {
        code_.push_back(h1);
        code_.push_back(h2);
    }

    // n counts items, not instructions: about one item in fifteen is an IT block, which brings up
    // to four instructions of its own.
    void straight(int n) {
        for (int i = 0; i < n; ++i) {
            if (pick(0, 14) == 0) it_block();
            else insn();
        }
    }

    void loop() {
        // The count starts at 1 or more. With 0 the first SUBS would wrap to 0xFFFFFFFF and the
        // loop would run into the instruction budget.
        wide(0xF04F, uint16_t(0x0A00 | pick(1, 255)));  // MOV.W r10, #n
        size_t start = code_.size();
        straight(pick(3, 25));
        // Directly before the BNE, so the branch tests the counter and not flags left by the body.
        // The next pass therefore starts with N, Z, C and V from this subtraction, while GE
        // carries over from the body.
        wide(0xF1BA, 0x0A01);  // SUBS.W r10, r10, #1
        // With a body of 3 halfwords, SUBS makes 5 and the BNE sits 10 bytes after start. Its PC
        // reads as 14 bytes after start, so the offset is -(5 + 2) * 2 = -14, stored in halfwords
        // as -7, or 0xF9.
        int offset = -int(code_.size() - start + 2) * 2;  // from the BNE's PC + 4
        code_.push_back(uint16_t(0xD100 | ((offset >> 1) & 0xFF)));
    }

    // Emits the IT instruction and then its instructions. The mask has one bit for each
    // instruction after the first, from bit 3 down, followed by a 1 that marks the length.
    void it_block() {
        // Stops at 13 because condition 14 is "always", which has no opposite for an else slot.
        uint16_t first = uint16_t(pick(0, 13));
        int n = pick(1, 4);
        uint16_t mask = 0;
        int bit = 3;
        // A then slot repeats the low bit of the condition and an else slot inverts it. For
        // condition 1 (NE) with three instructions, then and else, bits 3 and 2 become 1 and 0,
        // and the closing 1 goes to bit 1: mask 0xA, halfword 0xBF1A.
        for (int k = 1; k < n; ++k) mask |= uint16_t((pick(0, 1) ? (first & 1) : !(first & 1)) << bit--);
        mask |= uint16_t(1 << bit);
        code_.push_back(uint16_t(0xBF00 | first << 4 | mask));
        for (int k = 0; k < n; ++k) insn();
    }

    // One instruction (none that branches: IT blocks hold them too).
    void insn() {
        switch (pick(0, 13)) {
            case 0: code_.push_back(uint16_t(0x4000 | pick(0, 15) << 6 | low() << 3 | low())); break;  // ALU
            // The shift amount starts at 1, because an encoded 0 does not mean a plain shift by
            // zero for each shift type.
            case 1: code_.push_back(uint16_t(pick(0, 2) << 11 | pick(1, 31) << 6 | low() << 3 | low())); break;  // shifts
            case 2: code_.push_back(uint16_t((pick(0, 1) ? 0x1800 : 0x1A00) | low() << 6 | low() << 3 | low())); break;
            case 3: code_.push_back(uint16_t((0x2000 + 0x0800 * pick(0, 3)) | low() << 8 | pick(0, 255))); break;
            case 4: {  // data processing, shifted register
                static constexpr uint16_t ops[] = {0xEA00, 0xEA40, 0xEA80, 0xEB00, 0xEB40, 0xEB60, 0xEBA0};
                // The five-bit shift amount is split over two fields: 2 in the upper three bits
                // and 1 in the lower two give 2 * 4 + 1 = 9. Amount 0 is allowed here, so the
                // special meanings it has for some shift types are tested too.
                wide(uint16_t(ops[pick(0, 6)] | pick(0, 1) << 4 | reg()),
                     uint16_t(pick(0, 7) << 12 | reg() << 8 | pick(0, 3) << 6 | pick(0, 3) << 4 | reg()));
                break;
            }
            case 5: {  // parallel add and subtract, SEL, saturating arithmetic
                static constexpr uint16_t h1s[] = {0xFA90, 0xFAD0, 0xFA80, 0xFAC0, 0xFAA0, 0xFA80, 0xFA80, 0xFA90, 0xFA80};
                static constexpr uint16_t h2s[] = {0xF000, 0xF000, 0xF040, 0xF040, 0xF080, 0xF080, 0xF0A0, 0xF050, 0xF020};
                // One index picks from both tables, since the two halfwords together select the
                // operation. A new entry must go into h1s and h2s at the same place, and the upper
                // bound here must grow with it.
                int k = pick(0, 8);
                wide(uint16_t(h1s[k] | reg()), uint16_t(h2s[k] | reg() << 8 | reg()));
                break;
            }
            case 6: wide(uint16_t(0xFAA0 | reg()), uint16_t(0xF080 | reg() << 8 | reg())); break;  // SEL, often
            case 7: {  // multiplies
                uint16_t rn = reg(), rm = reg();
                switch (pick(0, 3)) {
                    case 0: wide(uint16_t(0xFB00 | rn), uint16_t(0xF000 | reg() << 8 | rm)); break;
                    case 1: wide(uint16_t(0xFB10 | rn), uint16_t(reg() << 12 | reg() << 8 | rm)); break;
                    default: {
                        // A long multiply needs two different destination registers; with equal
                        // ones the architecture leaves the result open and the engines could
                        // rightly disagree. Adding 1 to 9 modulo 10 never returns to lo: 7 plus 5
                        // gives 2.
                        uint16_t lo = reg(), hi = uint16_t((lo + pick(1, 9)) % 10);
                        wide(uint16_t((pick(0, 1) ? 0xFB80 : 0xFBE0) | rn), uint16_t(lo << 12 | hi << 8 | rm));
                    }
                }
                break;
            }
            case 8: wide(uint16_t((pick(0, 1) ? 0xF300 : 0xF380) | reg()), uint16_t(reg() << 8 | pick(0, 31))); break;  // SSAT, USAT
            case 9: {  // FP arithmetic on s0-s15
                static constexpr uint16_t h1s[] = {0xEE30, 0xEE30, 0xEE20, 0xEE00};
                static constexpr uint16_t h2s[] = {0x0A00, 0x0A40, 0x0A00, 0x0A00};
                int k = pick(0, 3), d = pick(0, 15), n = pick(0, 15), m = pick(0, 15);
                // A single-precision register number is split into its upper four bits and its
                // lowest bit, which sit in separate fields: s5 is stored as 2 and 1.
                wide(uint16_t(h1s[k] | (d & 1) << 6 | n >> 1), uint16_t((d >> 1) << 12 | h2s[k] | (n & 1) << 7 | (m & 1) << 5 | m >> 1));
                break;
            }
            case 10: {  // FP moves and compare
                int s = pick(0, 15);
                switch (pick(0, 2)) {
                    case 0: wide(uint16_t(0xEE00 | s >> 1), uint16_t(reg() << 12 | 0x0A10 | (s & 1) << 7)); break;
                    case 1: wide(uint16_t(0xEE10 | s >> 1), uint16_t(reg() << 12 | 0x0A10 | (s & 1) << 7)); break;
                    default: {
                        int m = pick(0, 15);
                        wide(uint16_t(0xEEB4 | (s & 1) << 6), uint16_t((s >> 1) << 12 | 0x0A40 | (m & 1) << 5 | m >> 1));
                        // Copies the result of the compare into the core flags, so that later
                        // conditional and carry-using instructions depend on the FP comparison.
                        wide(0xEEF1, 0xFA10);  // VMRS APSR_nzcv, FPSCR
                    }
                }
                break;
            }
            case 11:
            case 12: {  // loads and stores in the buffer
                static constexpr uint16_t ops[] = {0xF8C0, 0xF8D0, 0xF880, 0xF890, 0xF8A0, 0xF8B0};
                int k = pick(0, 5);
                uint32_t align = k < 2 ? 4 : k < 4 ? 1 : 2;
                // The offset is rounded down to the access size, which keeps the access aligned
                // and inside the buffer: 251 becomes 248 for a word, and the largest offset, 252,
                // still leaves room for four bytes.
                wide(uint16_t(ops[k] | 12), uint16_t(reg() << 12 | (uint32_t(pick(0, int(kBufferBytes) - 4)) & ~(align - 1))));
                break;
            }
            default:  // now and then a peripheral read: the core changes engines
                // If periph_ is set, one in four of these becomes a load through r11; otherwise
                // another ALU instruction takes its place.
                if (periph_ && pick(0, 3) == 0) wide(0xF8D0 | 11, uint16_t(reg() << 12));
                else code_.push_back(uint16_t(0x4000 | pick(0, 15) << 6 | low() << 3 | low()));
        }
    }

    std::mt19937 rng_;
    std::vector<uint16_t> code_;
    bool periph_ = true;
};

// What one run leaves behind. The defaulted comparison covers each field, so a field added here
// becomes part of what the engines must agree on, the error text included.
struct Final {
    uint64_t instructions = 0, cycles = 0, accesses = 0;
    // The failure messages print the index into this list: 0 to 12 are the core registers, 13 is
    // xPSR, 14 to 45 are s0 to s31 and 46 is FPSCR.
    std::vector<uint32_t> regs;  // r0-r12, xPSR, s0-s31, FPSCR
    std::vector<uint8_t> memory;
    uint64_t trace_hash = 0;
    std::string error;
    bool operator==(const Final&) const = default;
};

class Machine {
public:
    // Both machines must get the same buffer address, because r12 and the addresses in the trace
    // are compared.
    explicit Machine(bool per_instruction) : h_(kHost, config(per_instruction)) { buffer_ = h_.alloc(kBufferBytes); }

    // Sets up the code, data and registers from scratch, since the board is reused from program to
    // program, then runs the code and collects the end state. Both machines must be given the same
    // seed.
    Final run(const std::vector<uint16_t>& code, uint32_t seed) {
        Board& b = h_.board();
        auto flash = b.eflash();
        // Wipes what a longer earlier program may have left behind the new one. The code has to
        // fit into these 0x1000 bytes.
        std::fill(flash.begin() + kProgram, flash.begin() + kProgram + 0x1000, 0xFF);
        std::memcpy(flash.data() + kProgram, code.data(), code.size() * 2);
        // The lines above write straight into the flash array, so the board has to be told which
        // range changed before it runs code from there.
        b.eflash_changed(kProgram, 0x1000);
        std::mt19937 rng(seed);
        std::vector<uint8_t> data(kBufferBytes);
        for (auto& d : data) d = uint8_t(rng());
        h_.write(buffer_, data);
        for (int i = 0; i < 10; ++i) b.set_reg(UC_ARM_REG_R0 + i, rng());
        // Clearing three exponent bits caps the exponent field at 0x8F, so no register starts as
        // an infinity or NaN, for which the field would be 0xFF.
        for (int i = 0; i < 32; ++i) b.set_reg(UC_ARM_REG_S0 + i, rng() & 0xC7FFFFFF);  // finite values mostly
        b.set_reg(UC_ARM_REG_FPSCR, 0);
        b.set_reg(UC_ARM_REG_R11, kPeripheral);
        b.set_reg(UC_ARM_REG_R12, buffer_);
        b.trace().clear();
        Final f;
        // The board's counters run on from one program to the next, so the result is taken as a
        // difference.
        uint64_t start = b.instructions(), cycles = b.cycles();
        try {
            // The set low bit of the address selects Thumb state.
            h_.call_at(kProgram | 1, {}, 200'000);
        } catch (const SimError& e) {
            // A fault or an exhausted budget is a result like others: the state reached is still
            // collected below, and both engines must fail with the same text.
            f.error = e.what();
        }
        f.instructions = b.instructions() - start;
        f.cycles = b.cycles() - cycles;
        for (int i = 0; i <= 12; ++i) f.regs.push_back(b.reg(UC_ARM_REG_R0 + i));
        f.regs.push_back(b.reg(UC_ARM_REG_XPSR));
        for (int i = 0; i < 32; ++i) f.regs.push_back(b.reg(UC_ARM_REG_S0 + i));
        f.regs.push_back(b.reg(UC_ARM_REG_FPSCR));
        f.memory = h_.read(buffer_, kBufferBytes);
        f.accesses = b.trace().accesses().size();
        // Folds the bus trace into one number. Each step multiplies after the XOR, so the order of
        // the accesses counts as well as their content.
        uint64_t hsh = 1469598103934665603ull;
        for (const Access& a : b.trace().accesses())
            for (uint64_t v : {a.instruction, a.cycle, uint64_t(a.pc) << 32 | a.addr, uint64_t(a.value) << 1 | a.write})
                hsh = (hsh ^ v) * 1099511628211ull;
        f.trace_hash = hsh;
        return f;
    }

    Board& board() { return h_.board(); }

private:
    // Static because it is called while h_ is still being constructed.
    static BoardConfig config(bool per_instruction) {
        BoardConfig c;
        c.per_instruction = per_instruction;
        return c;
    }
    Harness h_;
    uint32_t buffer_ = 0;
};

// An unset or empty variable gives the fallback; text that does not start with a number gives 0.
uint64_t env_or(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(EngineDiff, GeneratedProgramsEndInTheSameStateOnBothEngines) {
    if (const char* e = std::getenv("TRELVAN_SIM_PER_INSTRUCTION"); e && std::string(e) == "1")
        GTEST_SKIP() << "TRELVAN_SIM_PER_INSTRUCTION=1: both run on the exact engine";
    uint64_t programs = env_or("TRELVAN_ENGINE_DIFF_PROGRAMS", 150);
    uint32_t seed = uint32_t(env_or("TRELVAN_ENGINE_DIFF_SEED", 1));
    Machine exact(true), fast(false);
    uint64_t instructions = 0, divergences = 0, handovers = 0, unfinished = 0;
    for (uint64_t p = 0; p < programs; ++p) {
        Generator g(seed + uint32_t(p));
        std::vector<uint16_t> code = g.program();
        // The counter accumulates over the life of the machine, so its value before the run is
        // subtracted afterwards.
        uint64_t data_stops = fast.board().engine_stats().data_stops;
        Final a = exact.run(code, seed + uint32_t(p)), b = fast.run(code, seed + uint32_t(p));
        handovers += fast.board().engine_stats().data_stops - data_stops;
        instructions += a.instructions;
        unfinished += !a.error.empty();
        if (a == b) continue;
        ++divergences;
        // A non-fatal failure: the details below are still reported and the remaining programs
        // still run.
        ADD_FAILURE() << "seed " << seed + p << ": " << a.instructions << " against " << b.instructions
                      << " instructions" << (a.error.empty() ? "" : ", reference: " + a.error)
                      << (b.error.empty() ? "" : ", fast: " + b.error);
        for (size_t i = 0; i < a.regs.size() && i < b.regs.size(); ++i)
            if (a.regs[i] != b.regs[i]) ADD_FAILURE() << "  register " << i << ": " << std::hex << a.regs[i] << " against " << b.regs[i];
        if (a.memory != b.memory) ADD_FAILURE() << "  memory differs";
        if (a.trace_hash != b.trace_hash) ADD_FAILURE() << "  trace differs";
    }
    std::printf("engine diff: %llu programs (%llu ended by a fault or the budget), %llu instructions (%llu on the "
                "fast engine), %llu fast-engine stops at a peripheral, %llu divergences\n",
                (unsigned long long)programs, (unsigned long long)unfinished, (unsigned long long)instructions,
                (unsigned long long)fast.board().engine_stats().fast_instructions, (unsigned long long)handovers,
                (unsigned long long)divergences);
    // These last checks guard against a test that passes without testing much. With 150 programs,
    // at most 36 may end early and at least 8 hand-overs must have happened.
    EXPECT_LT(unfinished, programs / 4);
    EXPECT_GT(fast.board().engine_stats().fast_instructions, instructions / 5) << "the fast engine hardly ran";
    EXPECT_GT(handovers, programs / 20) << "hardly a hand-over at a peripheral read";
}

}  // namespace
