// Core state through exceptions, on both engines and on QEMU's mps2-an505
// (those parts skipped when qemu-system-arm is not installed): an exception
// taken inside an IT block stacks the IT state of the instruction it returns
// to and the return resumes the block there (SysTick at every slot of each
// block shape, against the IT state the architecture gives each slot);
// double-precision results with and without SysTick; stack limits on pushes
// and on exception entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "trelvan/sim/board.h"
#include "trelvan/sim/elf.h"

using namespace trelvan::sim;

namespace {

const std::string kImages = TRELVAN_FW_DIR "/tests/firmware/it_test/";
const std::string kFp64 = TRELVAN_FW_DIR "/tests/firmware/fp64_test/";
const std::string kStackLimit = TRELVAN_FW_DIR "/tests/firmware/stack_limit_test/";

// One report line: "<shape> (r0 N): result 0x... in every call; it V; slot V...; after V".
struct Row {
    std::string shape, result;
    std::vector<std::string> points;  // the IT instruction, each slot, the one after ("-": not hit)
};

std::vector<Row> parse(const std::string& text) {
    std::vector<Row> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find("): result") == std::string::npos) continue;
        Row r;
        std::istringstream parts(line);
        std::string part;
        std::getline(parts, part, ';');
        r.shape = part.substr(0, part.find(": result"));
        r.result = part.substr(part.find(": result") + 2);
        while (std::getline(parts, part, ';')) r.points.push_back(part.substr(part.rfind(' ') + 1));
        rows.push_back(r);
    }
    return rows;
}

// ITSTATE before each slot from the IT instruction's mnemonic ("ittte ne"):
// firstcond, then one mask bit per further slot (firstcond[0] for T, its
// inverse for E) and a closing 1; each instruction shifts the mask left.
std::vector<uint8_t> it_states(const std::string& mnemonic) {
    std::string letters = mnemonic.substr(2, mnemonic.find(' ') - 2);
    std::string cond = mnemonic.substr(mnemonic.find(' ') + 1, 2);
    uint8_t first = cond == "eq" ? 0x0 : 0x1;
    uint8_t mask = 0;
    int bit = 3;
    for (char c : letters) mask |= uint8_t(((c == 't') ? (first & 1) : !(first & 1)) << bit--);
    mask |= uint8_t(1 << bit);
    std::vector<uint8_t> out;
    for (uint8_t s = uint8_t(first << 4 | mask); s; s = (s & 7) ? uint8_t((s & 0xE0) | ((s << 1) & 0x1F)) : 0)
        out.push_back(s);
    return out;
}

uint32_t it_bits(uint8_t state) { return uint32_t(state & 3) << 25 | uint32_t(state >> 2) << 10; }

std::string run_on_board(bool per_instruction, const std::string& elf = kImages + "it_test.elf") {
    BoardConfig c;
    c.per_instruction = per_instruction;
    Board b(c);
    b.load(ElfImage(elf));
    b.reset();
    b.set_time_limit(20);
    RunResult r = b.run();
    EXPECT_EQ(r.reason, StopReason::Exit) << r.message;
    EXPECT_EQ(r.status, 0) << r.message;
    return b.console();
}

TEST(ItState, SysTickAtEverySlotOfEveryBlockShapeStacksTheSlotsItStateOnBothEngines) {
    for (bool per_instruction : {true, false}) {
        SCOPED_TRACE(per_instruction ? "per-instruction engine" : "default engines");
        std::string text = run_on_board(per_instruction);
        std::vector<Row> rows = parse(text);
        ASSERT_EQ(rows.size(), 20u) << text;  // five shapes, with and without a branch, two conditions
        for (const Row& r : rows) {
            SCOPED_TRACE(r.shape);
            EXPECT_NE(r.result.find("in every call"), std::string::npos) << r.result;
            std::vector<uint8_t> states = it_states(r.shape.substr(0, r.shape.find_first_of(",(")));
            ASSERT_EQ(r.points.size(), states.size() + 2);
            EXPECT_EQ(std::strtoul(r.points[0].c_str(), nullptr, 16) & 0x0700FC00u, 0x01000000u) << "at the IT instruction";
            for (size_t k = 0; k < states.size(); ++k) {
                ASSERT_NE(r.points[k + 1], "-") << "slot " << k << " never interrupted";
                uint32_t stacked = uint32_t(std::strtoul(r.points[k + 1].c_str(), nullptr, 16));
                EXPECT_EQ(stacked & 0x0700FC00u, 0x01000000u | it_bits(states[k])) << "slot " << k;
            }
            if (r.points.back() != "-") {
                EXPECT_EQ(std::strtoul(r.points.back().c_str(), nullptr, 16) & 0x0700FC00u, 0x01000000u) << "after";
            }
        }
    }
}

bool have_qemu() { return std::system("command -v qemu-system-arm >/dev/null 2>&1") == 0; }

std::string qemu_console(const std::string& elf) {
    std::string out;
    FILE* p = popen(("timeout 120 qemu-system-arm -M mps2-an505 -icount shift=0 -nographic -semihosting -kernel " +
                     elf + " 2>&1 >/dev/null")
                        .c_str(),
                    "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// QEMU does not take an interrupt at some slots (its own latency); where
// both took one, the stacked xPSR is the same, and so is every result.
TEST(ItState, QemuStacksTheSameXpsrAtEverySlotBothInterrupted) {
    if (!have_qemu()) GTEST_SKIP() << "qemu-system-arm is not installed (scripts/install-deps.sh installs it)";
    std::vector<Row> board = parse(run_on_board(false));
    std::string qtext = qemu_console(kImages + "it_test_an505.elf");
    std::vector<Row> qemu = parse(qtext);
    ASSERT_EQ(board.size(), qemu.size()) << qtext;
    size_t compared = 0;
    for (size_t i = 0; i < board.size(); ++i) {
        SCOPED_TRACE(board[i].shape);
        EXPECT_EQ(board[i].shape, qemu[i].shape);
        EXPECT_EQ(board[i].result, qemu[i].result);
        ASSERT_EQ(board[i].points.size(), qemu[i].points.size());
        for (size_t k = 0; k < board[i].points.size(); ++k) {
            if (board[i].points[k] == "-" || qemu[i].points[k] == "-") continue;
            EXPECT_EQ(board[i].points[k], qemu[i].points[k]) << "point " << k;
            ++compared;
        }
    }
    EXPECT_GE(compared, 80u);
}

// libgcc's double-precision routines are full of IT blocks: SysTick at 1 kHz
// and every 101 cycles leaves every result as it is without interrupts.
TEST(ItState, DoublePrecisionResultsAreTheSameWithAndWithoutSysTick) {
    std::string exact = run_on_board(true, kFp64 + "fp64_test.elf");
    std::string fast = run_on_board(false, kFp64 + "fp64_test.elf");
    EXPECT_EQ(exact, fast);
    std::istringstream in(fast);
    std::vector<std::string> results;
    for (std::string line; std::getline(in, line);) {
        if (line.find(": nbody ") == std::string::npos) continue;
        results.push_back(line.substr(line.find(": nbody ") + 2, 49));
        if (line.find("systick off") == std::string::npos) {
            EXPECT_NE(line.find("(interrupted)"), std::string::npos) << line;
        }
    }
    ASSERT_EQ(results.size(), 3u) << fast;
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(results[2], results[0]);
    if (have_qemu()) {
        EXPECT_EQ(qemu_console(kFp64 + "fp64_test_an505.elf"), fast);
    }
}

// A push that would cross the limit faults with SP as before it (its frame
// just above the limit); an exception frame that would cross it is not
// written: PSP stops at the limit, STKOF is taken, the interrupt stays
// pending and runs afterwards. (The main-stack case's handler itself runs
// below the cleared limit.)
TEST(StackLimit, PushesAndExceptionFramesNeverGoBelowTheLimitOnBothEngines) {
    std::string exact = run_on_board(true, kStackLimit + "stack_limit_test.elf");
    std::string fast = run_on_board(false, kStackLimit + "stack_limit_test.elf");
    EXPECT_EQ(exact, fast);
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"push loop on the process stack", "faults 0x00000001 cfsr 0x00100000 frame at limit + 0x00000008 pushes "
                                           "0x00000003 irq runs 0x00000000 words written below the limit 0x00000000"},
        {"push loop on the main stack", "faults 0x00000001 cfsr 0x00100000 frame at limit + 0x00000000 pushes 0x00000003"},
        {"interrupt frame below the process stack limit",
         "faults 0x00000001 cfsr 0x00100000 frame at limit + 0x00000000 pushes 0x00000000 irq runs 0x00000001 words "
         "written below the limit 0x00000000"},
    };
    for (const Case& c : cases) {
        size_t at = fast.find(std::string(c.name) + ": ");
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << fast;
        EXPECT_EQ(fast.substr(at + std::strlen(c.name) + 2, std::strlen(c.expected)), c.expected) << c.name;
    }
    if (have_qemu()) {
        EXPECT_EQ(qemu_console(kStackLimit + "stack_limit_test_an505.elf"), fast);
    }
}

}  // namespace
