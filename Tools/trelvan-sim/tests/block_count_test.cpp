// Counting per translated block gives what a per-instruction reference
// gives: the same instruction and cycle counts, results, console and bus
// trace, on the kit's test images and the example.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "trelvan/sim/elf.h"
#include "trelvan/sim/harness.h"
#include "../src/blocks.h"

using namespace trelvan::sim;

namespace {

const std::string kFirmware = TRELVAN_FW_DIR;
const std::string kImages = kFirmware + "/tests/firmware/";
const std::string kExample = kFirmware + "/Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf";

// What a run leaves behind, for comparison between the two ways of counting.
struct Outcome {
    uint64_t instructions = 0, cycles = 0, accesses = 0, trace_hash = 0, flags = 0;
    uint32_t pc = 0, r0 = 0;
    std::string console, stop;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << o.instructions << " instructions, " << o.cycles << " cycles, " << o.accesses << " accesses (hash "
              << std::hex << o.trace_hash << std::dec << "), " << o.flags << " flags, pc " << std::hex << o.pc
              << ", r0 " << o.r0 << std::dec << ", stop \"" << o.stop << "\"";
}

uint64_t hash_trace(const Trace& t) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint64_t v) { h = (h ^ v) * 1099511628211ull; };
    for (const Access& a : t.accesses()) {
        mix(a.instruction);
        mix(a.cycle);
        mix(uint64_t(a.pc) << 32 | a.addr);
        mix(uint64_t(a.value) << 8 | uint64_t(a.size) << 1 | a.write);
    }
    return h;
}

Outcome outcome_of(Board& b, const RunResult& r) {
    return {b.instructions(), b.cycles(), b.trace().accesses().size(), hash_trace(b.trace()), b.trace().flag_count(),
            b.pc(), b.reg(UC_ARM_REG_R0), b.console(), r.message};
}

BoardConfig mode(bool per_instruction) {
    BoardConfig c;
    c.per_instruction = per_instruction;
    return c;
}

// TRELVAN_SIM_PER_INSTRUCTION=1 puts both ways on the exact engine: nothing to compare.
#define SKIP_IF_FORCED_EXACT()                                                      \
    if (const char* e = std::getenv("TRELVAN_SIM_PER_INSTRUCTION"); e && std::string(e) == "1") \
    GTEST_SKIP() << "TRELVAN_SIM_PER_INSTRUCTION=1: both ways run on the exact engine"

// An image from reset until it exits, fails or reaches the time limit.
Outcome from_reset(const std::string& elf, bool per_instruction, double limit, const std::string& stop_text = "") {
    Board b(mode(per_instruction));
    b.load(ElfImage(elf));
    b.reset();
    b.set_time_limit(limit);
    if (!stop_text.empty()) b.stop_on_console(stop_text);
    RunResult r = b.run();
    return outcome_of(b, r);
}

TEST(BlockCounting, EveryTestImageFromResetMatchesThePerInstructionReference) {
    SKIP_IF_FORCED_EXACT();
    std::vector<std::string> images;
    for (const auto& e : std::filesystem::recursive_directory_iterator(kImages))
        // (images for QEMU's mps2-an505 memory map are not for this board)
        if (e.path().extension() == ".elf" && e.path().string().find("_an505") == std::string::npos)
            images.push_back(e.path().string());
    std::sort(images.begin(), images.end());
    ASSERT_GE(images.size(), 10u);
    for (const auto& elf : images) {
        SCOPED_TRACE(elf);
        EXPECT_EQ(from_reset(elf, false, 0.02), from_reset(elf, true, 0.02));
    }
}

TEST(BlockCounting, ExampleToItsThirdIdleLineMatchesThePerInstructionReference) {
    SKIP_IF_FORCED_EXACT();
    Outcome fast = from_reset(kExample, false, 10, "idle 2\r\n"), exact = from_reset(kExample, true, 10, "idle 2\r\n");
    EXPECT_EQ(fast, exact);
    EXPECT_NE(fast.console.find("idle 2"), std::string::npos) << fast.console;
}

// Calls into the test images: interrupts, FP context, faults, IT blocks,
// peripheral polls, WFI, clock changes, blocks mixing SRAM with peripheral or
// eflash accesses, spans that leave SRAM, code rewritten in SRAM.
TEST(BlockCounting, CallsIntoTestImagesMatchThePerInstructionReference) {
    SKIP_IF_FORCED_EXACT();
    // stops: the fast engine stops at a data access outside memory;
    // rewrites: it rewrites SRAM code the exact engine has translated.
    struct Call { const char* fn; std::vector<uint32_t> args; bool stops = false, rewrites = false; };
    struct Image { std::string elf; std::vector<Call> calls; };
    const Image images[] = {
        {kImages + "board_test/board_test.elf",
         {{"systick_preempt", {50}}, {"systick_preempt_scratch", {}}, {"fp_context_preempt", {20}},
          {"fp_context_unprivileged", {20}}, {"priority_order", {7}}, {"priority_order", {9}},
          {"undefined_instruction", {}}, {"span_fault_stm", {300}, true}, {"span_fault_ldm", {300}, true},
          {"span_fault_pop", {300}, true}, {"span_fault_strd", {300}, true}, {"span_fault_ldrd", {300}, true},
          {"it_block_mmio", {0}}, {"it_block_mmio", {1}},
          {"bench_register_loop", {100'000}}, {"bench_memory_loop", {10'000}}, {"bench_poll_loop", {1000}},
          {"bench_wfi_delay", {5}}}},
        {kImages + "board_test/run_loop_test.elf",
         {{"it_loop", {1000}}, {"ittee_eq", {0}}, {"iteet_ge", {0x90000000}}, {"set_clock_divider", {2}},
          {"it_loop", {77}}, {"set_clock_divider", {0}}, {"systick_mix_first", {500}, true},
          {"systick_mix_middle", {500}, true}, {"systick_mix_last", {500}, true}, {"copy_words_from", {0}},
          {"copy_words_from", {1}, true}, {"copy_words_from", {0}}, {"eflash_store_beside_sram", {300}, true},
          {"sram_code_rewritten", {300, 5, 9}, false, true}}},
        {kImages + "example_stubs/example_stubs.elf",
         {{"SystemClock_FastConfig", {3, 0x400, 0x2000}}, {"BSP_LED_Init", {0}}, {"BSP_LED_Toggle", {0}}}},
    };
    for (const Image& image : images) {
        std::vector<Outcome> results[2];
        std::vector<Board::EngineStats> fast;  // what each call added to the fast run's figures
        for (bool per_instruction : {false, true}) {
            Harness h(image.elf, mode(per_instruction));
            for (const Call& c : image.calls) {
                Board::EngineStats before = h.board().engine_stats();
                h.call_at(h.sym(c.fn), c.args);
                results[per_instruction].push_back(outcome_of(h.board(), RunResult{}));
                const Board::EngineStats& after = h.board().engine_stats();
                if (!per_instruction)
                    fast.push_back({after.fast_instructions - before.fast_instructions,
                                    after.data_stops - before.data_stops, after.code_rewrites - before.code_rewrites});
            }
            if (per_instruction) {
                EXPECT_EQ(h.board().engine_stats().fast_instructions, 0u);
            }
        }
        for (size_t i = 0; i < image.calls.size(); ++i) {
            const Call& c = image.calls[i];
            SCOPED_TRACE(image.elf + ": " + c.fn);
            EXPECT_EQ(results[0][i], results[1][i]);
            // The comparison means something only where the fast engine ran.
            if (c.stops) {
                EXPECT_GT(fast[i].data_stops, 0u);
            }
            if (c.rewrites) {
                EXPECT_GT(fast[i].code_rewrites, 0u);
            }
        }
    }
}

// The decoder's part in data accesses on the fast engine: which blocks may
// make them there, and which instruction a stop at an address comes from,
// with the registers as the engine leaves them (before that instruction).
struct Halfwords : detail::CodeReader {
    static constexpr uint32_t kAt = 0x100;
    std::vector<uint16_t> code;
    uint16_t halfword(uint32_t a) const override {
        size_t i = (a - kAt) / 2;
        return a >= kAt && i < code.size() ? code[i] : 0xBF00;  // NOP around it
    }
    const uint8_t* host(uint32_t, uint32_t) const override { return nullptr; }
};

TEST(BlockCounting, DataAccessesRunFastOnlyWhereTheStoppingInstructionIsKnown) {
    struct Case {
        const char* what;
        std::vector<uint16_t> code;
        bool fast;
        std::vector<std::pair<int, uint32_t>> regs;  // before the instruction that stops
        uint32_t addr;
        bool write;
        uint32_t index;  // of the instruction that stops
    };
    const Case cases[] = {
        {"copy loop, the load leaves memory", {0x590D, 0x5115, 0x3404, 0xD1FB}, true,
         {{1, 0x40000000}, {2, 0x20000000}, {4, 8}}, 0x40000008, false, 0},
        {"copy loop, the store leaves memory", {0x590D, 0x5115, 0x3404, 0xD1FB}, true,
         {{1, 0x20000000}, {2, 0x40000000}, {4, 8}}, 0x40000008, true, 1},
        // ldr.w r4, [r1, r3, lsl #2]; adds r3, #1; str.w r0, [r1, r3, lsl #2]: from the
        // registers at the store, the load's address is the store's.
        {"a store after a load from the same registers", {0xF851, 0x4023, 0x3301, 0xF841, 0x0023, 0xD1FB}, true,
         {{1, 0x40010000}, {3, 5}}, 0x40010014, true, 2},
        {"a load whose base changes before the next load", {0x6808, 0x4611, 0x680B}, false, {}, 0, false, 0},
        {"LDM writing its base back, then a load", {0xC9F0, 0x6814}, false, {}, 0, false, 0},
        {"LDM writing its base back, then a store", {0xC9F0, 0x6014}, true, {{1, 0x2000FFF8}}, 0x20010000, false,
         0},
        {"PUSH below the start of SRAM", {0xB5F0, 0x3301}, true, {{13, 0x20000008}}, 0x1FFFFFFC, true, 0},
        // ldr.w r0, [r1], #4; strd r4, r5, [r1, #-8]!
        {"post-indexed load, then a store with writeback", {0xF851, 0x0B04, 0xE961, 0x4502}, true,
         {{1, 0x40000010}}, 0x4000000C, true, 1},
        {"pre-indexed load with writeback", {0xF851, 0x0F04}, true, {{1, 0x3FFFFFFC}}, 0x40000000, false, 0},
        {"unaligned load across a page, stopped at the word below", {0x6808}, true, {{1, 0x40000FFE}},
         0x40000FFC, false, 0},
        {"POP into PC, its second word past SRAM", {0xBD10}, true, {{13, 0x2000FFFC}}, 0x20010000, false, 0},
        {"LDM with SP in the list", {0xE8B0, 0x2010}, false, {}, 0, false, 0},
        {"STM with PC in the list", {0xE8A0, 0x8010}, false, {}, 0, false, 0},
        // it eq; ldreq r0, [r1]: an IT block may skip only the last access each way
        {"a load in an IT block", {0xBF08, 0x6808}, true, {{1, 0x40000000}}, 0x40000000, false, 1},
        {"a load, then one in an IT block", {0x6813, 0xBF08, 0x6808}, true, {{1, 0x40000000}, {2, 0x20000000}},
         0x40000000, false, 2},
        {"a load in an IT block, then another load", {0xBF08, 0x6808, 0x6813}, false, {}, 0, false, 0},
        {"a load in an IT block, then a store", {0xBF08, 0x6808, 0x6013}, true, {{2, 0x40000000}}, 0x40000000, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Halfwords code;
        code.code = c.code;
        detail::Block b;
        b.addr = Halfwords::kAt;
        b.size = uint32_t(c.code.size() * 2);
        detail::decode_block(code, b, kEflashSize);
        EXPECT_EQ(b.needs & ~detail::kFastIt, c.fast ? detail::kFastPlain | detail::kFastData : detail::kExactOnly);
        if (!c.fast) continue;
        uint32_t r[16] = {};
        for (auto [n, v] : c.regs) r[n] = v;
        EXPECT_EQ(b.data_access_at(r, c.addr, c.write), c.index);
        EXPECT_EQ(b.data_access_at(r, c.addr + 0x1000, c.write), b.n) << "an address no access spans";
    }
}

}  // namespace
