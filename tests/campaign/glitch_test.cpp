// Glitches: a flipped register bit, a skipped call and a flipped eflash bit
// change what the write sequence leaves; the AES campaign on the protected
// and the plain path, its processes, and its silent glitches run again.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <cstring>

#include "campaign_support.h"
#include "glitch.h"

namespace campaign_test {
namespace {

inline const std::string kAesDir = std::string(TRELVAN_FW_DIR) + "/tests/firmware/aes_glitch";
inline const std::string kAesProtected = kAesDir + "/aes_glitch_protected.elf";
inline const std::string kAesPlain = kAesDir + "/aes_glitch_plain.elf";

uint32_t word_at(Board& b, uint32_t addr) {
    uint32_t w;
    std::memcpy(&w, b.eflash().data() + addr, 4);
    return w;
}

struct Glitched {
    Board board;
    RunResult end;
    bool applied = false;
    uint64_t operations = 0;
    Glitched(const std::string& image, const std::string& spec) {
        board.trace().enabled = false;
        board.load(ElfImage(image));
        board.reset();
        end = run_with_glitch(board, parse_glitch(spec), applied);
        operations = efc_of(board).operations();
    }
};

TEST(Glitch, FlipsAndSkipsChangeTheWriteSequence) {
    ElfImage image(kWrites);
    const uint32_t program = image.address("HAL_EFLASH_ProgramWord_InSram");
    // The call site of the second program (0x30004 = 0): the BL before the return address.
    uint32_t second_call = 0;
    {
        Board b;
        b.load(image);
        b.reset();
        b.add_breakpoint(program);
        for (int hit = 0; hit < 2; ++hit) ASSERT_EQ(b.run().reason, StopReason::BreakpointHit);
        second_call = (b.reg(UC_ARM_REG_LR) & ~1u) - 4;
    }
    char pc[64];
    std::snprintf(pc, sizeof pc, "pc=0x%x,count=2", program);
    struct Case {
        std::string spec;
        uint64_t operations;
        uint32_t word0, word4;  // what 0x30000 and 0x30004 hold at the end
    };
    char skip[64];
    std::snprintf(skip, sizeof skip, "pc=0x%x,skip", second_call);
    const Case cases[] = {
        {"cycle=1,flip=r12:0", 5, 0x02040608, 0x00000000},       // a register nothing reads: no effect
        {std::string(pc) + ",flip=r1:4", 5, 0x02040608, 0x10},   // the second program's word, bit 4
        {skip, 4, 0x02040608, 0xFFFFFFFF},                       // the second program's call
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        Glitched g(kWrites, c.spec);
        ASSERT_TRUE(g.applied);
        EXPECT_EQ(g.end.reason, StopReason::Exit);
        EXPECT_EQ(g.operations, c.operations);
        EXPECT_EQ(word_at(g.board, 0x30000), c.word0);
        EXPECT_EQ(word_at(g.board, 0x30004), c.word4);
    }
    // An eflash bit flipped after the run's last program stays flipped.
    Glitched e(kWrites, "cycle=150000,flip=eflash:0x30001:2");
    EXPECT_EQ(word_at(e.board, 0x30000), 0x02040608u ^ (1u << 10));
    // A PC the run never reaches that often: not applied.
    std::snprintf(pc, sizeof pc, "pc=0x%x,count=9,skip", program);
    EXPECT_FALSE(Glitched(kWrites, pc).applied);
}

TEST(Glitch, SpecsRoundTripAndBadOnesAreOneLine) {
    for (std::string good : {"cycle=12,skip", "pc=0x00000abc,count=3,flip=lr:31", "cycle=0,flip=sram:0x2000fff0:7",
                             "cycle=5,flip=eflash:0x0004fc00:0"})
        EXPECT_EQ(format_glitch(parse_glitch(good)), good);
    for (std::string bad : {"", "skip", "cycle=5", "cycle=5,skip,flip=r0:1", "pc=0x101,skip", "cycle=5,count=2,skip",
                            "cycle=5,flip=r16:0", "cycle=5,flip=r0:32", "cycle=5,flip=sram:0x1000:0",
                            "cycle=5,flip=eflash:0x50000:0", "cycle=5,flip=sram:0x20000000:8", "pc=0x100,count=0,skip"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_glitch(bad), SimError);
    }
    Shell r = shell("trelvan-sim run " + kWrites + " --inject cycle=5,flip=r99:1", true);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

GlitchCampaignConfig aes_campaign(const std::string& image) {
    GlitchCampaignConfig c;
    c.image = image;
    c.symbol = "HAL_AES_Crypt_U8";
    c.time_limit = 0.01;
    return c;
}

struct Shares {
    unsigned all = 0, detected = 0, silent = 0;
};
Shares shares(const GlitchCampaignResult& r) {
    Shares s;
    for (const auto& g : r.glitches) {
        ++s.all;
        s.detected += g.outcome == GlitchOutcome::Detected;
        s.silent += g.outcome == GlitchOutcome::Silent;
    }
    return s;
}

TEST(Glitch, ProtectedAesPathDetectsWhatThePlainOneLetsThrough) {
    GlitchCampaignResult prot = run_glitch_campaign(aes_campaign(kAesProtected));
    GlitchCampaignResult plain = run_glitch_campaign(aes_campaign(kAesPlain));
    EXPECT_GT(prot.window, plain.window);  // two engine runs, the random wait, two compares
    ASSERT_EQ(prot.glitches.size(), 2 * prot.window);
    ASSERT_EQ(plain.glitches.size(), 2 * plain.window);
    Shares p = shares(prot), q = shares(plain);
    // Of the glitches that change the result, the protected path reports
    // most; the plain one nearly none.
    EXPECT_GT(p.detected, 3 * p.silent);
    EXPECT_LT(q.detected * 20, q.silent);
    // A silent glitch, run again from its command line: the wrong block passed.
    auto it = std::find_if(prot.glitches.begin(), prot.glitches.end(),
                           [](const GlitchResult& g) { return g.outcome == GlitchOutcome::Silent; });
    ASSERT_NE(it, prot.glitches.end());
    Shell again = shell(glitch_reproduce_prefix(aes_campaign(kAesProtected)) + " " + format_glitch(it->spec));
    EXPECT_EQ(again.status, 11);
    EXPECT_EQ(it->status, 11);
}

TEST(Glitch, ProcessesAndShardsGiveTheWhole) {
    GlitchCampaignConfig c = aes_campaign(kAesPlain);
    GlitchCampaignResult whole = run_glitch_campaign(c);
    c.jobs = 3;
    GlitchCampaignResult jobs = run_glitch_campaign(c);
    c.jobs = 1, c.shards = 2;
    std::vector<GlitchResult> halves;
    for (unsigned s = 1; s <= 2; ++s) {
        c.shard = s;
        auto half = run_glitch_campaign(c).glitches;
        halves.insert(halves.end(), half.begin(), half.end());
    }
    std::sort(halves.begin(), halves.end(), [](const GlitchResult& a, const GlitchResult& b) {
        return a.point != b.point ? a.point < b.point : a.kind < b.kind;
    });
    for (const auto* other : {&jobs.glitches, &halves}) {
        ASSERT_EQ(other->size(), whole.glitches.size());
        for (size_t i = 0; i < whole.glitches.size(); ++i) {
            const GlitchResult &a = whole.glitches[i], &b = (*other)[i];
            EXPECT_EQ(format_glitch(a.spec), format_glitch(b.spec));
            EXPECT_EQ(a.outcome, b.outcome) << format_glitch(a.spec);
            EXPECT_EQ(a.verdict, b.verdict);
        }
    }
}

}  // namespace
}  // namespace campaign_test
