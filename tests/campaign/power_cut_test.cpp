// What a power cut leaves in the eflash: every operation of a known write
// sequence cut in every mode, against a reference of the flash rules; where a
// cut falls (time, cycle, operation); the power-on that follows.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "campaign_support.h"
#include "rcc.h"
#include "trelvan/sim/flash_loader.h"

namespace campaign_test {
namespace {

constexpr uint32_t kPageA = 0x30000, kPageB = 0x30200, kPage = 512;

struct Op {
    bool erase;
    uint32_t addr, value;
};
// The image's sequence, as its source lists it.
constexpr Op kOps[] = {
    {true, kPageA, 0}, {false, kPageA, 0x12345678}, {false, kPageA + 4, 0}, {false, kPageA, 0x02040608}, {true, kPageB, 0},
};

// The array before the run: both pages hold data, so that erases change them.
void prefill(std::span<uint8_t> a) {
    for (uint32_t i = 0; i < kPage; ++i) a[kPageA + i] = uint8_t(i * 37 + 11);
    std::fill_n(a.begin() + kPageB, kPage, 0x00);
}

// The array after the first k operations, by the flash rules (erase: 0xFF;
// program: only clears bits).
std::vector<uint8_t> after(std::vector<uint8_t> a, int k) {
    for (int i = 0; i < k; ++i) {
        const Op& op = kOps[i];
        if (op.erase) {
            std::fill_n(a.begin() + op.addr, kPage, 0xFF);
        } else {
            for (int b = 0; b < 4; ++b) a[op.addr + b] &= uint8_t(op.value >> (8 * b));
        }
    }
    return a;
}

struct CutBoard {
    Board board;
    std::vector<uint8_t> initial;
    explicit CutBoard(uint64_t seed = 0x7E1FA) : board(BoardConfig{.seed = seed}) {
        board.trace().enabled = false;
        board.load(ElfImage(kWrites));
        prefill(board.eflash());
        board.eflash_changed(0, kEflashSize);
        initial.assign(board.eflash().begin(), board.eflash().end());
        board.reset();
    }
    RunResult cut(const std::string& spec) {
        arm_power_cut(board, parse_power_cut(spec));
        return board.run();
    }
    std::vector<uint8_t> array() { return {board.eflash().begin(), board.eflash().end()}; }
};

// Units the operation changes (program: bits cleared; erase: bytes set), and
// how many of them the cut left changed.
struct Tear {
    uint32_t of = 0, changed = 0;
    std::vector<uint32_t> which;
};
Tear tear_of(const Op& op, const std::vector<uint8_t>& before, const std::vector<uint8_t>& done,
             const std::vector<uint8_t>& got) {
    Tear t;
    uint32_t lo = op.addr, len = op.erase ? kPage : 4;
    for (uint32_t i = lo; i < lo + len; ++i) {
        if (op.erase) {
            if (before[i] == done[i]) continue;
            ++t.of;
            if (got[i] == done[i]) ++t.changed, t.which.push_back(i * 8);
        } else {
            for (int b = 0; b < 8; ++b) {
                if (!((before[i] >> b & 1) && !(done[i] >> b & 1))) continue;
                ++t.of;
                if (!(got[i] >> b & 1)) ++t.changed, t.which.push_back(i * 8 + b);
            }
        }
    }
    return t;
}

// The documented share: "some" is a quarter (at least one, never all), "most"
// all but a quarter.
uint32_t share(CutMode m, uint32_t n) {
    uint32_t quarter = n < 2 ? 0 : std::clamp<uint32_t>(n / 4, 1, n - 1);
    return m == CutMode::TornSome ? quarter : n < 2 ? n : n - quarter;
}

TEST(PowerCut, EveryOperationInEveryModeLeavesWhatTheModeSays) {
    for (int n = 1; n <= 5; ++n) {
        std::vector<uint32_t> some_units;
        for (CutMode mode : kCutModes) {
            SCOPED_TRACE("op " + std::to_string(n) + " " + cut_mode_name(mode));
            CutBoard b;
            RunResult r = b.cut("op=" + std::to_string(n) + ",mode=" + cut_mode_name(mode));
            ASSERT_EQ(r.reason, StopReason::PowerCut) << r.message;
            const Op& op = kOps[n - 1];
            auto before = after(b.initial, n - 1), done = after(b.initial, n), got = b.array();
            const auto& cut = efc_of(b.board).last_cut();
            ASSERT_TRUE(cut && cut->in_flight);
            EXPECT_EQ(cut->op.number, uint64_t(n));
            uint32_t lo = op.addr, hi = lo + (op.erase ? kPage : 4);
            // Outside the operation's range: as before it, byte for byte.
            for (uint32_t i = 0; i < kEflashSize; ++i) {
                if (i < lo || i >= hi) {
                    ASSERT_EQ(got[i], before[i]) << "byte " << i;
                }
            }
            if (mode == CutMode::NotStarted) {
                EXPECT_TRUE(got == before);
            }
            if (mode == CutMode::Done) {
                EXPECT_TRUE(got == done);
            }
            Tear t = tear_of(op, before, done, got);
            ASSERT_EQ(cut->of, t.of);
            for (uint32_t i = lo; i < hi; ++i) {
                if (op.erase) EXPECT_TRUE(got[i] == before[i] || got[i] == 0xFF) << "byte " << i;
                else EXPECT_EQ((got[i] & ~before[i]) | (done[i] & ~got[i]), 0) << "byte " << i;  // done <= got <= before
            }
            if (mode == CutMode::TornSome || mode == CutMode::TornMost) {
                EXPECT_EQ(t.changed, share(mode, t.of));
                EXPECT_EQ(cut->changed, t.changed);
            }
            if (mode == CutMode::TornSome) some_units = t.which;
            if (mode == CutMode::TornMost) {  // torn-some's units are a part of torn-most's
                EXPECT_TRUE(std::includes(t.which.begin(), t.which.end(), some_units.begin(), some_units.end()));
            }
        }
    }
}

TEST(PowerCut, TornBitsFollowTheSeed) {
    auto torn = [](uint64_t seed) {
        CutBoard b(seed);
        EXPECT_EQ(b.cut("op=1,mode=torn-some").reason, StopReason::PowerCut);
        return b.array();
    };
    EXPECT_TRUE(torn(1) == torn(1));
    EXPECT_FALSE(torn(1) == torn(2));
}

TEST(PowerCut, FallsAtItsTimeCycleOrFraction) {
    // The operations' cycles, from a run without a cut.
    std::vector<EflashOp> ops;
    {
        CutBoard b;
        efc_of(b.board).on_operation([&](const EflashOp& op) { ops.push_back(op); });
        ASSERT_EQ(b.board.run().reason, StopReason::Exit);
    }
    ASSERT_EQ(ops.size(), 5u);
    struct Case {
        std::string spec;
        uint64_t cycle;
        int in_flight;  // operation number, 0: between two
        int completed;  // operations whose effect the array holds
    };
    const EflashOp& o3 = ops[2];
    std::vector<Case> cases = {
        {"op=3,fraction=0", o3.start, 3, 2},
        {"op=3,fraction=0.75", o3.start + (o3.end - o3.start) * 3 / 4, 3, 2},
        {"cycle=" + std::to_string(o3.start + 1), o3.start + 1, 3, 2},
        {"cycle=" + std::to_string(o3.end + 2), o3.end + 2, 0, 3},
        // Inside the first erase, which the core waits out in one stall.
        {"op=1,fraction=0.5", ops[0].start + (ops[0].end - ops[0].start) / 2, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        CutBoard b;
        ASSERT_EQ(b.cut(c.spec + ",mode=not-started").reason, StopReason::PowerCut);
        EXPECT_EQ(b.board.cycles(), c.cycle);
        const auto& cut = efc_of(b.board).last_cut();
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->in_flight, c.in_flight != 0);
        if (c.in_flight) {
            EXPECT_EQ(cut->op.number, uint64_t(c.in_flight));
        }
        EXPECT_TRUE(b.array() == after(b.initial, c.completed));
        // Off until powered on again.
        EXPECT_EQ(b.board.run().reason, StopReason::PowerCut);
    }
    // A virtual time inside the third operation.
    CutBoard b;
    char t[32];  // the image keeps the reset clock
    std::snprintf(t, sizeof t, "%.9f", double(o3.start + o3.end) / 2 / kResetClockHz);
    ASSERT_EQ(b.cut(std::string("time=") + t).reason, StopReason::PowerCut);
    ASSERT_TRUE(efc_of(b.board).last_cut()->in_flight);
    EXPECT_EQ(efc_of(b.board).last_cut()->op.number, 3u);
}

TEST(PowerCut, RebootsWithThePowerOnCause) {
    Board board;
    board.trace().enabled = false;
    board.load(ElfImage(kLog));
    board.find<Rcc>()->set_reset_cause(1u << 8);  // soft
    board.reset();
    board.stop_on_console("log ok");
    arm_power_cut(board, parse_power_cut("op=40,mode=torn-most"));
    ASSERT_EQ(board.run().reason, StopReason::PowerCut);
    EXPECT_NE(board.console().find("reset source: soft"), std::string::npos);
    uint64_t before = board.console_length();
    power_on_reset(board);
    EXPECT_EQ(board.cycles(), 0u);
    ASSERT_EQ(board.run().reason, StopReason::ConsoleText);
    std::string reboot = board.console().substr(size_t(before));
    EXPECT_NE(reboot.find("reset source: pwr"), std::string::npos) << reboot;
    EXPECT_NE(reboot.find("1 torn slots"), std::string::npos) << reboot;
}

TEST(PowerCut, EflashFileHoldsTheCutArrayAndTheNextRunBootsFromIt) {
    std::string file = ::testing::TempDir() + "campaign_cut_" + std::to_string(getpid()) + ".bin";
    std::remove(file.c_str());
    Shell cut = shell("trelvan-sim run " + kLog + " --seed 9 --eflash " + file + " --power-cut op=41,mode=torn-some");
    ASSERT_EQ(cut.status, 0);
    // The same cut on a board here.
    Board board(BoardConfig{.seed = 9});
    board.trace().enabled = false;
    board.load(ElfImage(kLog));
    board.reset();
    arm_power_cut(board, parse_power_cut("op=41,mode=torn-some"));
    ASSERT_EQ(board.run().reason, StopReason::PowerCut);
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> saved((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(saved.size(), size_t(kEflashSize));
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), board.eflash().begin()));
    // Booted from the file alone, the log recovers past the torn record.
    Shell next = shell("trelvan-sim run --eflash " + file + " --stop-on 'log ok' --time-limit 1");
    EXPECT_EQ(next.status, 0);
    EXPECT_NE(next.out.find("reset source: pwr"), std::string::npos);
    EXPECT_NE(next.out.find("10 records recovered, last 10, 1 torn slots"), std::string::npos) << next.out;
    std::remove(file.c_str());
}

TEST(PowerCut, ChipEraseTearsTheWholeArray) {
    // The flash download algorithm's EraseChip, cut in its only operation.
    for (CutMode mode : {CutMode::TornSome, CutMode::TornMost, CutMode::NotStarted}) {
        SCOPED_TRACE(cut_mode_name(mode));
        Board board;
        board.trace().enabled = false;
        for (uint32_t i = 0; i < kEflashSize; ++i) board.eflash()[i] = uint8_t(i * 13 + 7);
        board.eflash_changed(0, kEflashSize);
        std::vector<uint8_t> before(board.eflash().begin(), board.eflash().end());
        FlashAlgorithm algo(std::string(TRELVAN_FW_DIR) + "/FlashAlgo/TRELVAN_eFlash/TRELVAN_eFlash.elf");
        FlashLoader loader(board, algo);
        ASSERT_EQ(loader.init(0, 0, 1), 0u);
        arm_power_cut(board, parse_power_cut(std::string("op=1,mode=") + cut_mode_name(mode)));
        EXPECT_THROW(loader.erase_chip(), SimError);  // the call never returns
        ASSERT_TRUE(board.power_off());
        uint32_t n = 0, erased = 0;
        for (uint32_t i = 0; i < kEflashSize; ++i) {
            uint8_t got = board.eflash()[i];
            ASSERT_TRUE(got == before[i] || got == 0xFF) << i;
            n += before[i] != 0xFF;
            erased += before[i] != 0xFF && got == 0xFF;
        }
        EXPECT_EQ(erased, mode == CutMode::NotStarted ? 0 : share(mode, n));
    }
}

TEST(PowerCut, BadSpecsAreOneLineErrors) {
    for (std::string bad : {"", "op=0", "op=x", "op=3,fraction=1", "op=3,mode=half", "time=1,op=2", "cycle=5,fraction=0.2",
                            "op=3,colour=red", "reboot"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_power_cut(bad), SimError);
    }
    Shell r = shell("trelvan-sim run " + kWrites + " --power-cut op=99");
    EXPECT_EQ(r.status, 1);  // not reached: the run made 5 operations
    PowerCutSpec s = parse_power_cut("op=7,fraction=0.3,mode=torn-most,reboot");
    EXPECT_EQ(format_power_cut(s), "op=7,fraction=0.3,mode=torn-most,reboot");
}

}  // namespace
}  // namespace campaign_test
