// The hash-engine model on its own: driven register by register from the host,
// with padding, schedule and feed-forward done here, it must give nettle's
// digests; accesses that do not fit the protocol are ignored and flagged.
#include <gtest/gtest.h>

#include <functional>

#include "hash.h"
#include "rcc.h"
#include "sha_common.h"
#include "trelvan/sim/board.h"

using namespace sha_test;
using trelvan::sim::Board;
using trelvan::sim::HashEngine;
using trelvan::sim::Rcc;

namespace {

// Points in one block at which a hook can be called. State comes after the last MIDDATA write,
// Round after a single DATAIN write, and Rounds after the last DATAIN write but before DATAOUT is
// read.
enum class At { Select, State, Round, Rounds };

// A hook runs once at one point of a block: after CTRL, after the state, after
// DATAIN write number `n` (At::Round), or after all DATAIN writes.
struct Hook {
    At at = At::Rounds;
    // Counts DATAIN writes from 1 and matters for At::Round alone; the other points are reported
    // with n = 0, so a hook there must leave it 0 or it never runs.
    unsigned n = 0;
    std::function<void(HashEngine&, Rcc&)> run;
};

class HashModel : public ::testing::Test {
protected:
    Board board;
    // Both references point into this fixture's board, so board must stay declared above them:
    // members are initialised in declaration order.
    HashEngine& engine = *board.find<HashEngine>();
    Rcc& rcc = *board.find<Rcc>();

    // Writes the whole enable register, so switching on leaves the hash clock as the one bit set
    // and switching off clears them all.
    void clock(bool on) { rcc.write(Rcc::kAhbEnr, 4, on ? HashEngine::kClockBit : 0); }

    // Working variables after one block, as DATAOUT delivers them.
    std::vector<uint32_t> run_block(const Algo& a, const std::vector<uint32_t>& state, const uint8_t* block,
                                    const Hook& hook = {}) {
        // Calls the hook if this is its point. Rounds are reported as i + 1, so a Round hook with
        // n = 0 would never match here; the misuse test replaces that 0 first.
        auto at = [&](At where, unsigned n = 0) {
            if (hook.run && hook.at == where && hook.n == n) hook.run(engine, rcc);
        };
        engine.write(HashEngine::kCtrl, 4, a.select);
        at(At::Select);
        for (uint32_t s : state) engine.write(HashEngine::kMidData, 4, s);
        at(At::State);
        auto in = datain_words(a, block);
        for (size_t i = 0; i < in.size(); ++i) {
            engine.write(HashEngine::kDataIn, 4, in[i]);
            at(At::Round, unsigned(i + 1));
        }
        at(At::Rounds);
        std::vector<uint32_t> out(a.words);
        // Each read of the same register delivers the next word, so the reads must be exactly
        // a.words in number and in order.
        for (auto& v : out) v = engine.read(HashEngine::kDataOut, 4);
        // Ends the block; a later DATAOUT read then gives 0 and a flag.
        engine.write(HashEngine::kCtrl, 4, 0);
        return out;
    }

    // The whole hash with the model as the compression rounds.
    Bytes digest(const Algo& a, Bytes m) {
        // The word count alone picks the initial state: five words means SHA-1, anything else
        // SHA-256.
        std::vector<uint32_t> h = a.words == 5
            ? std::vector<uint32_t>{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}
            : std::vector<uint32_t>{0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
        // Taken before padding, because m grows below and the length field must hold the message's
        // own bit count.
        uint64_t bits = uint64_t(m.size()) * 8;
        // 55 bytes plus this one make 56, so the length still fits in one block; 56 bytes make 57,
        // which is zero-filled to 120 and ends as two blocks.
        m.push_back(0x80);
        while (m.size() % 64 != 56) m.push_back(0);
        for (int i = 7; i >= 0; --i) m.push_back(uint8_t(bits >> (8 * i)));
        clock(true);
        for (size_t off = 0; off < m.size(); off += 64) {
            auto v = run_block(a, h, &m[off]);
            // Feed-forward: the engine returns bare working variables, so the chaining value is
            // added here, wrapping modulo 2^32.
            for (unsigned i = 0; i < a.words; ++i) h[i] += v[i];
        }
        clock(false);
        Bytes d;
        for (uint32_t w : h)
            for (int s = 24; s >= 0; s -= 8) d.push_back(uint8_t(w >> s));
        return d;
    }

    // Expected working variables for a misuse case. It loads the same words as test_state(), so
    // the two formulas must change together.
    std::vector<uint32_t> reference_block(const Algo& a, const Bytes& block) {
        // A fresh engine on a fresh board: the rounds without any misuse.
        Board clean;
        clean.find<Rcc>()->write(Rcc::kAhbEnr, 4, HashEngine::kClockBit);
        auto& e = *clean.find<HashEngine>();
        e.write(HashEngine::kCtrl, 4, a.select);
        for (unsigned i = 0; i < a.words; ++i) e.write(HashEngine::kMidData, 4, 0x01020304u * (i + 1));
        for (uint32_t w : datain_words(a, block.data())) e.write(HashEngine::kDataIn, 4, w);
        std::vector<uint32_t> out(a.words);
        for (auto& v : out) v = e.read(HashEngine::kDataOut, 4);
        // A flagged reference run would be no valid yardstick, so this fails the calling test.
        EXPECT_TRUE(clean.trace().flags().empty());
        return out;
    }

    // Each word differs from the others (0x01020304, 0x02040608, ...), so a lost or swapped state
    // word changes the result.
    std::vector<uint32_t> test_state(const Algo& a) {
        std::vector<uint32_t> s(a.words);
        for (unsigned i = 0; i < a.words; ++i) s[i] = 0x01020304u * (i + 1);
        return s;
    }

    // One line per flag, in trace order; an empty string means nothing was flagged, and on failure
    // the text shows what was.
    std::string flags() {
        std::string all;
        for (const auto& f : board.trace().flags()) all += f.block + ": " + f.message + "\n";
        return all;
    }
};

class HashModelDigest : public HashModel, public ::testing::WithParamInterface<const Algo*> {};

TEST_P(HashModelDigest, MatchesNettleAcrossPaddingBoundaries) {
    const Algo& a = *GetParam();
    // 55/56 and 119/120 are the lengths where the padding spills into a further block; 63 to 65
    // straddle the block size itself.
    for (size_t n : {0, 1, 3, 55, 56, 63, 64, 65, 119, 120, 128, 1000}) {
        Bytes m = pattern(n, uint32_t(n));
        EXPECT_EQ(digest(a, m), a.reference(m)) << n << " bytes";
    }
    EXPECT_EQ(flags(), "");
    // Four lengths take 1 block, five take 2 (56 to 119), 120 and 128 take 3 each, and 1000 takes
    // 16: 4 + 10 + 6 + 16 = 36.
    EXPECT_EQ(engine.blocks(), 36u);  // (n + 8) / 64 + 1 blocks for each length
}

TEST_P(HashModelDigest, EachBlockStartsFromTheStateWrittenForIt) {
    const Algo& a = *GetParam();
    Bytes block = pattern(64);
    auto other = test_state(a);
    // Inverting every word makes the middle block start from a wholly different state, so any
    // leftover from it would show in the third run.
    for (auto& w : other) w = ~w;
    clock(true);
    auto first = run_block(a, test_state(a), block.data());
    auto between = run_block(a, other, block.data());
    auto again = run_block(a, test_state(a), block.data());
    EXPECT_NE(first, between);
    EXPECT_EQ(first, again) << "the engine kept something between blocks";
    EXPECT_EQ(flags(), "");
}

TEST_F(HashModel, Sha256TakesEachRoundConstantFromTheBus) {
    Bytes block = pattern(64);
    clock(true);
    auto in = datain_words(kSha256, block.data());
    // Unlike run_block, this does not write CTRL 0 at the end; the second run's CTRL write starts
    // the new block by itself.
    auto run = [&] {
        engine.write(HashEngine::kCtrl, 4, kSha256.select);
        for (uint32_t s : test_state(kSha256)) engine.write(HashEngine::kMidData, 4, s);
        for (uint32_t w : in) engine.write(HashEngine::kDataIn, 4, w);
        std::vector<uint32_t> out(8);
        for (auto& v : out) v = engine.read(HashEngine::kDataOut, 4);
        return out;
    };
    auto right = run();
    // DATAIN takes two words per SHA-256 round, so index 127 is the second word of round 63, the
    // last one.
    in[2 * 63 + 1] ^= 1;  // K63
    auto changed = run();
    EXPECT_NE(right, changed);
    // Only the last round saw the change: a..h shift by one, so b..h agree.
    EXPECT_EQ(std::vector<uint32_t>(right.begin() + 1, right.begin() + 4),
              std::vector<uint32_t>(changed.begin() + 1, changed.begin() + 4));
    EXPECT_EQ(flags(), "");
}

INSTANTIATE_TEST_SUITE_P(Algos, HashModelDigest, ::testing::Values(&kSha1, &kSha256),
                         [](const auto& info) { return info.param->name; });

// ---- Misuse: ignored (the block still gives the right result) and flagged ----

struct Misuse {
    const char* name;
    Hook hook;
    const char* flag;  // part of the flag message
};
// Found by GoogleTest through argument lookup, so a failing case prints its name rather than the
// raw bytes of the struct.
void PrintTo(const Misuse& m, std::ostream* os) { *os << m.name; }

void extra_datain(HashEngine& e, Rcc&) { e.write(HashEngine::kDataIn, 4, 0xDEADBEEF); }
void extra_middata(HashEngine& e, Rcc&) { e.write(HashEngine::kMidData, 4, 0xDEADBEEF); }
// Checks the returned value itself, since run_block never sees what a hook reads.
void early_dataout(HashEngine& e, Rcc&) { EXPECT_EQ(e.read(HashEngine::kDataOut, 4), 0u); }
void read_ctrl(HashEngine& e, Rcc&) { e.read(HashEngine::kCtrl, 4); }
void write_dataout(HashEngine& e, Rcc&) { e.write(HashEngine::kDataOut, 4, 1); }
void bad_select(HashEngine& e, Rcc&) { e.write(HashEngine::kCtrl, 4, 0x3); }
void byte_datain(HashEngine& e, Rcc&) { e.write(HashEngine::kDataIn, 1, 0x5A); }
void unaligned_datain(HashEngine& e, Rcc&) { e.write(HashEngine::kDataIn + 1, 4, 0x5A5A5A5A); }
// The CTRL write would end the block if it took effect, so a correct final result proves both
// writes were dropped. The clock must be back on before returning, or the rest of the block would
// be refused too.
void unclocked_datain(HashEngine& e, Rcc& r) {
    r.write(Rcc::kAhbEnr, 4, 0);
    e.write(HashEngine::kDataIn, 4, 0xDEADBEEF);
    e.write(HashEngine::kCtrl, 4, 0);
    r.write(Rcc::kAhbEnr, 4, HashEngine::kClockBit);
}

class HashModelMisuse : public HashModel,
                        public ::testing::WithParamInterface<std::tuple<const Algo*, Misuse>> {};

TEST_P(HashModelMisuse, IsIgnoredAndFlagged) {
    const auto& [algo, m] = GetParam();
    const Algo& a = *algo;
    Bytes block = pattern(64, 7);
    Hook hook = m.hook;
    // n = 0 stands for the middle of the block: after write 40 of 80 for SHA-1, after write 64 of
    // 128 for SHA-256.
    if (hook.at == At::Round && hook.n == 0) hook.n = a.rounds * a.writes_per_round / 2;
    clock(true);
    auto out = run_block(a, test_state(a), block.data(), hook);
    EXPECT_EQ(out, reference_block(a, block));
    // Without this the loop below would pass on an empty trace.
    ASSERT_FALSE(board.trace().flags().empty());
    for (const auto& f : board.trace().flags()) {
        EXPECT_EQ(f.block, "HASH");
        // Every flag must carry the expected text, so a misuse that also upset later accesses of
        // the block would fail here.
        EXPECT_NE(f.message.find(m.flag), std::string::npos) << flags();
    }
}

// DatainPastLastRound runs before the result is read, so an extra word that was wrongly taken in
// would alter the output.
const Misuse kMisuses[] = {
    {"DatainPastLastRound", {At::Rounds, 0, extra_datain}, "past the last round"},
    {"MiddataPastLastWord", {At::State, 0, extra_middata}, "past the last state word"},
    {"MiddataAfterRoundsBegan", {At::Round, 1, extra_middata}, "after the rounds began"},
    {"DataoutBeforeLastRound", {At::Round, 0, early_dataout}, "before the last round"},
    {"ReadOfWriteOnlyCtrl", {At::State, 0, read_ctrl}, "write-only"},
    {"WriteToDataout", {At::Round, 0, write_dataout}, "read-only"},
    {"UnknownCtrlValue", {At::Round, 0, bad_select}, "selects no algorithm"},
    {"SubWordDatain", {At::Round, 0, byte_datain}, "sub-word"},
    {"UnalignedDatain", {At::Round, 0, unaligned_datain}, "unaligned"},
    {"AccessWhileUnclocked", {At::Round, 0, unclocked_datain}, "clock is off"},
};

// Two algorithms times ten misuses give twenty tests.
INSTANTIATE_TEST_SUITE_P(Cases, HashModelMisuse,
                         ::testing::Combine(::testing::Values(&kSha1, &kSha256), ::testing::ValuesIn(kMisuses)),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, which is
                             // why the misuse names have no spaces.
                             return std::get<0>(info.param)->name + "_" + std::get<1>(info.param).name;
                         });

// ---- Counts that do not fit the selected algorithm ----

TEST_F(HashModel, NothingSurvivesTheEndOfABlock) {
    Bytes block = pattern(64);
    clock(true);
    run_block(kSha1, test_state(kSha1), block.data());
    ASSERT_EQ(flags(), "");
    // After CTRL 0 no result is left to read; a new block needs its state.
    EXPECT_EQ(engine.read(HashEngine::kDataOut, 4), 0u);
    // Selects an algorithm but skips MIDDATA, so the next write shows that the state of the
    // finished block is not reused.
    engine.write(HashEngine::kCtrl, 4, kSha1.select);
    engine.write(HashEngine::kDataIn, 4, 1);
    EXPECT_NE(flags().find("while no algorithm is selected"), std::string::npos) << flags();
    EXPECT_NE(flags().find("before the state was loaded"), std::string::npos) << flags();
}

TEST_F(HashModel, WriteCountsMustFitTheSelectedAlgorithm) {
    Bytes block = pattern(64);
    clock(true);
    // SHA-1's 80 single writes are only 40 rounds of SHA-256: no result yet.
    engine.write(HashEngine::kCtrl, 4, kSha256.select);
    for (uint32_t s : test_state(kSha256)) engine.write(HashEngine::kMidData, 4, s);
    for (uint32_t w : datain_words(kSha1, block.data())) engine.write(HashEngine::kDataIn, 4, w);
    EXPECT_EQ(engine.read(HashEngine::kDataOut, 4), 0u);
    EXPECT_NE(flags().find("before the last round"), std::string::npos) << flags();
    // Drops the flags of the first half so that the counts below cover the SHA-1 part alone.
    board.trace().clear();

    // SHA-1 with SHA-256's five extra state words and 128 writes.
    engine.write(HashEngine::kCtrl, 4, kSha1.select);
    for (uint32_t s : test_state(kSha256)) engine.write(HashEngine::kMidData, 4, s);
    for (uint32_t w : datain_words(kSha256, block.data())) engine.write(HashEngine::kDataIn, 4, w);
    // Nine reads against five result words: the last four have nothing to deliver.
    for (unsigned i = 0; i < 9; ++i) engine.read(HashEngine::kDataOut, 4);
    size_t middata = 0, datain = 0, dataout = 0;
    for (const auto& f : board.trace().flags()) {
        middata += f.message.find("MIDDATA write past the last state word") != std::string::npos;
        datain += f.message.find("past the last round") != std::string::npos;
        dataout += f.message.find("DATAOUT read past") != std::string::npos;
    }
    // Eight state words written, five taken.
    EXPECT_EQ(middata, 3u);
    // 128 writes less the 80 that SHA-1 takes.
    EXPECT_EQ(datain, 48u);
    EXPECT_EQ(dataout, 4u);
}

}  // namespace
