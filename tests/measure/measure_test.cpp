// Measurements on images whose answers follow from their instructions:
// exact self and inclusive counts, a handler charged apart, branch and IT
// outcomes, the stack low-water and the stack limit, budgets; and the users'
// tools reading the outputs without a warning.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unicorn/unicorn.h>

#include "trelvan/sim/board.h"
#include "trelvan/sim/elf.h"
#include "trelvan/sim/measure.h"

#include "../robust/cli_support.h"

using namespace trelvan::sim;
namespace fs = std::filesystem;

namespace {

const std::string kDir = TRELVAN_FW_DIR "/tests/firmware/measure_test/";
const std::string kKnown = kDir + "measure_known.elf";
const std::string kAsm = TRELVAN_SOURCE_DIR "/tests/firmware/measure_test/measure_asm.S";

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A directory of its own for a test's files, removed after it.
using robust_test::Scratch;

struct Command {
    int status = -1;
    std::string out, err;
};

// Runs a shell command line made of the test's own fixed paths.
Command shell(const Scratch& s, const std::string& cmd) {
    std::string line = cmd + " >'" + (s / "out.txt") + "' 2>'" + (s / "err.txt") + "'";
    int rc = std::system(line.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_text(s / "out.txt"), read_text(s / "err.txt")};
}

// An image run from reset to its semihosting exit with a measurement attached.
struct Measured {
    Board board;
    ElfImage image;
    std::unique_ptr<Measurement> m;
    RunResult result;
    Measured(const std::string& path, bool per_instruction, bool conditions)
        : board(BoardConfig{false, 0x7E1FA, per_instruction}), image(path) {
        board.load(image);
        board.reset();
        m = std::make_unique<Measurement>(board, image, MeasureOptions{conditions});
        board.set_instruction_budget(10'000'000);
        result = board.run();
    }
    FunctionCost cost(const std::string& name) {
        for (const auto& f : m->functions())
            if (f.name == name) return f;
        ADD_FAILURE() << "no function " << name;
        return {};
    }
    template <class Writer> std::string write(Writer writer, const std::string& path) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        writer(*m, f);
        std::fclose(f);
        return read_text(path);
    }
};

const auto kLcov = [](Measurement& m, std::FILE* f) { m.write_lcov(f); };
const auto kFolded = [](Measurement& m, std::FILE* f) { m.write_folded(f); };
const auto kCallgrind = [](Measurement& m, std::FILE* f) { m.write_callgrind(f); };

// Line of measure_asm.S that holds `text`.
unsigned asm_line(const std::string& text) {
    std::ifstream in(kAsm);
    std::string line;
    for (unsigned n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos) return n;
    ADD_FAILURE() << "no line with " << text;
    return 0;
}

// The BRDA entries of one source file in a tracefile: line -> "taken,not taken" per branch.
std::map<unsigned, std::string> branches(const std::string& info, const std::string& file) {
    std::map<unsigned, std::string> out;
    size_t at = info.find("SF:" + file);
    size_t end = info.find("end_of_record", at);
    std::istringstream in(info.substr(at, end - at));
    std::string l;
    while (std::getline(in, l)) {
        unsigned line = 0, block = 0, side = 0;
        char count[32] = {};
        if (std::sscanf(l.c_str(), "BRDA:%u,%u,%u,%31s", &line, &block, &side, count) != 4) continue;
        out[line] += (side ? "," : (out[line].empty() ? "" : " ")) + std::string(count);
    }
    return out;
}

class KnownCounts : public ::testing::TestWithParam<bool> {};

// The same figures whichever engine runs the code.
TEST_P(KnownCounts, SelfInclusiveAndTheHandlerChargedApart) {
    Measured r(kKnown, GetParam(), false);
    ASSERT_EQ(r.result.reason, StopReason::Exit) << r.result.message;
    ASSERT_EQ(r.result.status, 0);
    FunctionCost leaf = r.cost("leaf"), caller = r.cost("caller"), tick = r.cost("SysTick_Handler");
    FunctionCost main = r.cost("main"), branchy = r.cost("branchy"), it = r.cost("it_select");
    // leaf(10): 3 * 10 + 1 per call, 100 calls; caller: 4 * 100 + 3 of its own.
    EXPECT_EQ(leaf.calls, 100u);
    EXPECT_EQ(leaf.self_instructions, 3100u);
    EXPECT_EQ(leaf.inclusive_instructions, 3100u);
    EXPECT_EQ(leaf.max_call_cycles, 31u);
    EXPECT_EQ(caller.calls, 1u);
    EXPECT_EQ(caller.self_instructions, 403u);
    EXPECT_EQ(caller.inclusive_instructions, 3503u);
    // SysTick interrupted them every 100 cycles: five instructions an entry, on its own.
    uint32_t ticks = r.board.read32(r.image.address("g_systicks"));
    EXPECT_GE(ticks, 30u);
    EXPECT_EQ(tick.calls, ticks);
    EXPECT_EQ(tick.self_instructions, 5u * ticks);
    EXPECT_EQ(tick.inclusive_instructions, 5u * ticks);
    EXPECT_EQ(main.inclusive_instructions, main.self_instructions + caller.inclusive_instructions +
                                               branchy.inclusive_instructions + it.inclusive_instructions);
    EXPECT_EQ(branchy.self_instructions, 3u * 4);  // cmp, beq, then a move and the return on either side
    EXPECT_EQ(it.self_instructions, 3u * 5);               // an IT-skipped instruction counts too
    FunctionCost never = r.cost("never_called");
    EXPECT_EQ(never.calls, 0u);
    EXPECT_EQ(never.self_instructions, 0u);
    // Every instruction of the run is some function's.
    uint64_t all = 0;
    for (const auto& f : r.m->functions()) all += f.self_instructions;
    EXPECT_EQ(all, r.board.instructions());
}

INSTANTIATE_TEST_SUITE_P(Engines, KnownCounts, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "PerInstruction" : "FastEngine"; });

// The example programs eflash from SRAM code (a write to code in the middle
// of a block) and sleeps in WFI: the per-line figures still add up to the run.
TEST(Profile, LinesAddUpToTheRunOfTheExample) {
    Scratch s;
    for (bool per_instruction : {false, true}) {
        SCOPED_TRACE(per_instruction);
        Board board(BoardConfig{false, 0x7E1FA, per_instruction});
        ElfImage image(TRELVAN_FW_DIR "/Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf");
        board.load(image);
        board.reset();
        Measurement m(board, image);
        board.set_time_limit(20);
        board.stop_on_console("idle 0\r\n");
        ASSERT_EQ(board.run().reason, StopReason::ConsoleText);
        std::FILE* f = std::fopen((s / "ex.callgrind").c_str(), "w");
        m.write_callgrind(f);
        std::fclose(f);
        std::string cg = read_text(s / "ex.callgrind");
        std::string totals = "summary: " + std::to_string(board.instructions()) + " " + std::to_string(board.cycles()) + "\n";
        EXPECT_NE(cg.find(totals), std::string::npos) << cg.substr(0, 300);
        uint64_t self = 0;
        for (const auto& fn : m.functions()) self += fn.self_cycles;
        EXPECT_EQ(self, board.cycles());
    }
}

TEST(Coverage, EachBranchAndItConditionCountedBothWays) {
    Scratch s;
    for (bool per_instruction : {false, true}) {
        Measured r(kKnown, per_instruction, true);
        std::string info = r.write(kLcov, s / "known.info");
        auto br = branches(info, kAsm);
        EXPECT_EQ(br[asm_line("bne 1b")], "900,100");  // leaf's loop: 9 of 10 turns back
        EXPECT_EQ(br[asm_line("bne 2b")], "99,1");
        EXPECT_EQ(br[asm_line("beq 3f")], "1,2");       // branchy(0), branchy(4), branchy(9)
        EXPECT_EQ(br[asm_line("movlt r0, #1")], "1,2");  // it_select(3), (7), (9)
        EXPECT_EQ(br[asm_line("movge r0, #2")], "2,1");
        EXPECT_NE(info.find("FNDA:0,never_called\n"), std::string::npos);
        EXPECT_NE(info.find("FNDA:100,leaf\n"), std::string::npos);
        EXPECT_NE(info.find("DA:" + std::to_string(asm_line("movs r0, #0")) + ",0\n"), std::string::npos);
        EXPECT_NE(info.find("DA:" + std::to_string(asm_line("1:  subs r0, r0, #1")) + ",1000\n"), std::string::npos);
    }
}

TEST(Profile, FoldedStacksAndCallgrindReadByTheUsersTools) {
    Scratch s;
    Measured r(kKnown, false, true);
    std::string folded = r.write(kFolded, s / "known.folded");
    uint32_t ticks = r.board.read32(r.image.address("g_systicks"));
    EXPECT_NE(folded.find("Reset_Handler;main;caller;leaf 3100\n"), std::string::npos) << folded;
    EXPECT_NE(folded.find("\nSysTick_Handler " + std::to_string(5 * ticks) + "\n"), std::string::npos) << folded;
    r.write(kCallgrind, s / "known.callgrind");
    Command a = shell(s, std::string(CALLGRIND_ANNOTATE) + " --inclusive=yes '" + (s / "known.callgrind") + "'");
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.err, "");
    EXPECT_NE(a.out.find("3,503 "), std::string::npos) << a.out;  // caller, inclusive
    EXPECT_NE(a.out.find("measure_asm.S:caller"), std::string::npos) << a.out;
}

TEST(Coverage, LcovAndGenhtmlReadAndMergeTheTracefile) {
    Scratch s;
    {
        Measured r(kKnown, false, true);
        r.write(kLcov, s / "a.info");
        r.write(kLcov, s / "b.info");
    }
    const std::string rc = " --rc lcov_branch_coverage=1";
    Command sum = shell(s, std::string(LCOV) + rc + " --summary '" + (s / "a.info") + "'");
    EXPECT_EQ(sum.status, 0) << sum.err;
    for (const char* what : {"lines......:", "functions..:", "branches...:"})
        EXPECT_NE((sum.out + sum.err).find(what), std::string::npos) << sum.out << sum.err;
    Command merge = shell(s, std::string(LCOV) + rc + " -a '" + (s / "a.info") + "' -a '" + (s / "b.info") + "' -o '" +
                                 (s / "ab.info") + "'");
    EXPECT_EQ(merge.status, 0) << merge.err;
    std::string ab = read_text(s / "ab.info");
    EXPECT_NE(ab.find("FNDA:200,leaf"), std::string::npos);
    EXPECT_EQ(branches(ab, kAsm)[asm_line("beq 3f")], "2,4");
    Command html = shell(s, std::string(GENHTML) + " --branch-coverage -q -o '" + (s / "html") + "' '" + (s / "ab.info") + "'");
    EXPECT_EQ(html.status, 0) << html.err;
    EXPECT_EQ(html.out.find("WARNING"), std::string::npos) << html.out;
    EXPECT_EQ(html.err.find("WARNING"), std::string::npos) << html.err;
    EXPECT_TRUE(fs::exists(s.dir() / "html" / "index.html"));
}

// The C source at three levels: what stays exact whatever the optimisation.
TEST(Coverage, CSourceAtEachOptimisationLevel) {
    Scratch s;
    const std::string src = TRELVAN_SOURCE_DIR "/tests/firmware/measure_test/measure_c.c";
    for (const char* level : {"O0", "Og", "O2"}) {
        SCOPED_TRACE(level);
        Measured r(kDir + "measure_c_" + level + ".elf", false, true);
        ASSERT_EQ(r.result.reason, StopReason::Exit) << r.result.message;
        std::string info = r.write(kLcov, s / "c.info");
        info = info.substr(info.find("SF:" + src));
        EXPECT_NE(info.find("FNDA:3,clamp\n"), std::string::npos);
        EXPECT_NE(info.find("FNDA:0,unused_path\n"), std::string::npos);
        EXPECT_NE(info.find("DA:28,0\n"), std::string::npos);   // unused_path's body
        EXPECT_NE(info.find("DA:18,8\n"), std::string::npos);   // the loop body, 8 turns
        EXPECT_NE(info.find("DA:36,1\n"), std::string::npos);
        // Every branch the code has, both ways, adds up to the times it was reached.
        for (const auto& [line, counts] : branches(info, src)) EXPECT_EQ(counts.find('-'), std::string::npos) << line;
    }
}

TEST(Stack, LowWaterAndTheLimitTheStartUpSets) {
    for (bool per_instruction : {false, true}) {
        SCOPED_TRACE(per_instruction);
        ElfImage known(kKnown);
        Board b(BoardConfig{false, 0x7E1FA, per_instruction});
        b.load(known);
        b.reset();
        b.set_instruction_budget(1'000'000);
        ASSERT_EQ(b.run().reason, StopReason::Exit);
        uint32_t limit = known.address("__StackLimit"), top = known.address("__StackTop");
        EXPECT_EQ(b.stack_low_water().msp_limit, limit);
        EXPECT_LT(b.stack_low_water().msp_low, top);
        EXPECT_GT(b.stack_low_water().msp_low, limit);
        EXPECT_EQ(b.stack_low_water().psp_low, UINT32_MAX);
        b.reset_stack_low_water();  // from here on: the stack pointer as it is now
        EXPECT_EQ(b.stack_low_water().msp_low, b.reg(UC_ARM_REG_SP));
        EXPECT_EQ(b.stack_low_water().msp_limit, limit);

        ElfImage overflow(kDir + "measure_overflow.elf");
        Board o(BoardConfig{false, 0x7E1FA, per_instruction});
        o.load(overflow);
        o.reset();
        o.set_instruction_budget(10'000'000);
        RunResult r = o.run();
        EXPECT_EQ(r.reason, StopReason::Fault);
        EXPECT_NE(r.message.find("STKOF"), std::string::npos) << r.message;
        // The push that would cross the limit did not happen.
        EXPECT_GE(o.stack_low_water().msp_low, limit);
        EXPECT_LT(o.stack_low_water().msp_low, limit + 256);
    }
}

TEST(Budgets, ParseRefusesWhatIsNotFunctionEqualsWholeNumber) {
    EXPECT_EQ(parse_budget(Budget::TotalCycles, "leaf=3100").limit, 3100u);
    EXPECT_EQ(parse_budget(Budget::TotalCycles, "ns::f(int)=7").function, "ns::f(int)");
    EXPECT_EQ(parse_budget(Budget::StackBytes, "512").limit, 512u);
    for (const char* bad : {"leaf", "=5", "leaf=", "leaf=12x", "leaf=-1", "leaf=99999999999999999999"})
        EXPECT_THROW(parse_budget(Budget::TotalCycles, bad), SimError) << bad;
    EXPECT_THROW(parse_budget(Budget::StackBytes, "1k"), SimError);
}

// The run options: each budget passed fails the run with one line; a bad
// one, or an output that is an input or another output, is refused before
// the run (the ELF survives for the cases after it).
TEST(Budgets, RunFailsWhenOneIsPassed) {
    Scratch s;
    struct Case {
        std::string options;
        int status;
        std::string message;
    };
    for (const Case& c : {
             Case{"--budget leaf=3100 --call-budget leaf=31 --stack-budget 4096", 0, ""},
             Case{"--budget leaf=3099", 1, "cycle budget passed: leaf took 3100 cycles in all, budget 3099"},
             Case{"--call-budget leaf=30", 1, "cycle budget passed: leaf took 31 cycles in one call, budget 30"},
             Case{"--budget caller=3502", 1, "caller took 3503 cycles in all"},
             Case{"--stack-budget 8", 1, "stack budget passed:"},
             Case{"--budget nosuch=5", 1, "budget for nosuch: no such function in the image"},
             Case{"--budget leaf=12x", 2, "not a whole number: 12x"},
             Case{"--profile /nonexistent/dir/p.out", 2, "/nonexistent/dir/p.out"},
             Case{"--coverage '" + kKnown + "'", 2, "is the ELF image of this run: not overwritten"},
             Case{"--profile '" + (s / "same") + "' --coverage '" + (s / "same") + "'", 2, "is the profile of this run"},
         }) {
        Command r = shell(s, std::string(TRELVAN_SIM_EXE) + " run '" + kKnown + "' " + c.options);
        EXPECT_EQ(r.status, c.status) << c.options << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.options << ": " << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << c.options;
        }
    }
}

}  // namespace
