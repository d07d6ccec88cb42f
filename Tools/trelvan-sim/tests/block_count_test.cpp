// Counting per translated block gives what a per-instruction reference
// gives: the same instruction and cycle counts, results, console and bus
// trace, on the kit's test images and the example.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "trelvan/sim/elf.h"
#include "trelvan/sim/harness.h"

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
    Outcome fast = from_reset(kExample, false, 10, "idle 2\r\n"), exact = from_reset(kExample, true, 10, "idle 2\r\n");
    EXPECT_EQ(fast, exact);
    EXPECT_NE(fast.console.find("idle 2"), std::string::npos) << fast.console;
}

// Calls into the test images: interrupts, FP context, faults, IT blocks,
// peripheral polls, WFI, clock changes.
TEST(BlockCounting, CallsIntoTestImagesMatchThePerInstructionReference) {
    struct Call { const char* fn; std::vector<uint32_t> args; };
    struct Image { std::string elf; std::vector<Call> calls; };
    const Image images[] = {
        {kImages + "board_test/board_test.elf",
         {{"systick_preempt", {50}}, {"systick_preempt_scratch", {}}, {"fp_context_preempt", {20}},
          {"fp_context_unprivileged", {20}}, {"priority_order", {7}}, {"priority_order", {9}},
          {"undefined_instruction", {}}, {"it_block_mmio", {0}}, {"it_block_mmio", {1}},
          {"bench_register_loop", {100'000}}, {"bench_memory_loop", {10'000}}, {"bench_poll_loop", {1000}},
          {"bench_wfi_delay", {5}}}},
        {kImages + "board_test/run_loop_test.elf",
         {{"it_loop", {1000}}, {"ittee_eq", {0}}, {"iteet_ge", {0x90000000}}, {"set_clock_divider", {2}},
          {"it_loop", {77}}, {"set_clock_divider", {0}}}},
        {kImages + "example_stubs/example_stubs.elf",
         {{"SystemClock_FastConfig", {3, 0x400, 0x2000}}, {"BSP_LED_Init", {0}}, {"BSP_LED_Toggle", {0}}}},
    };
    for (const Image& image : images) {
        std::vector<Outcome> results[2];
        for (bool per_instruction : {false, true}) {
            Harness h(image.elf, mode(per_instruction));
            for (const Call& c : image.calls) {
                h.call_at(h.sym(c.fn), c.args);
                results[per_instruction].push_back(outcome_of(h.board(), RunResult{}));
            }
        }
        for (size_t i = 0; i < image.calls.size(); ++i) {
            SCOPED_TRACE(image.elf + ": " + image.calls[i].fn);
            EXPECT_EQ(results[0][i], results[1][i]);
        }
    }
}

}  // namespace
