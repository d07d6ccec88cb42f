// Every model against accesses that firmware should not make: reserved words,
// unmodelled offsets, narrow and unaligned accesses. None may reach host
// memory outside the model (the sanitizer build catches it), and the register
// tables answer each refused access with 0 and one flag. A model's state is
// plain data: saved, changed and restored, it is as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "trelvan/sim/board.h"
#include "trelvan/sim/harness.h"
#include "trelvan/sim/nvic.h"

using namespace trelvan::sim;

namespace {

const char* const kBlocks[] = {"NVIC", "SysTick", "SCB",  "RCC",   "EFC",   "GPIOA", "GPIOC", "GPIOF",
                               "EXTI", "HASH",    "FAU",  "UART1", "UART2", "AES",   "HRNG"};
// Blocks written as a register table (the core's own blocks are not).
const char* const kTableBlocks[] = {"RCC",  "EFC", "GPIOA", "GPIOC", "GPIOF", "EXTI",
                                    "HASH", "FAU", "UART1", "UART2", "AES",   "HRNG"};

Peripheral& block(Board& board, const std::string& name) {
    Peripheral* p = board.find(name);
    if (!p) throw SimError("no block " + name);
    return *p;
}

// The reserved words after ITNS indexed a 16-word array with up to 31.
TEST(NvicReserved, WordsAfterItnsAreReservedReadZeroAndAreFlagged) {
    Harness h(TRELVAN_FW_DIR "/tests/firmware/robust_test/robust_test.elf");
    constexpr uint32_t kLo = 0xE000E3C0, kHi = 0xE000E400;
    h.trace().clear();
    h.call("store_words", {kLo, kHi, 0xFFFFFFFF});
    EXPECT_EQ(h.call("load_words", {kLo, kHi}), 0u);
    size_t nvic_flags = 0;
    for (const auto& f : h.trace().flags()) nvic_flags += f.block == "NVIC";
    EXPECT_EQ(nvic_flags, 2 * (kHi - kLo) / 4) << "each reserved read and write flagged";
    // ITNS itself and the first priorities are untouched.
    EXPECT_EQ(h.call("load_words", {0xE000E380, kLo}), 0u);
    EXPECT_EQ(h.call("load_words", {0xE000E400, 0xE000E440}), 0u);
}

// Every byte offset of every block, at every width, both directions.
TEST(ModelBounds, EveryOffsetAndWidthStaysInsideItsModel) {
    Board board;
    for (const char* name : kBlocks) {
        Peripheral& p = block(board, name);
        SCOPED_TRACE(name);
        board.trace().clear();
        for (uint32_t off = 0; off < p.size() + 8; ++off)
            for (unsigned size : {1u, 2u, 4u}) {
                p.write(off, size, 0xFFFFFFFF);
                p.read(off, size);
                p.write(off, size, 0);
            }
        for (const auto& f : board.trace().flags()) ASSERT_EQ(f.block, name) << f.message;
    }
}

// The table decides alone: an unaligned, narrow or unmodelled access reads 0,
// changes nothing and is flagged once.
TEST(RegisterTable, RefusedAccessesReadZeroAndAreFlaggedOnce) {
    for (const char* name : kTableBlocks) {
        Board board;
        // Every clock on, so that only the access itself can be refused.
        block(board, "RCC").write(0x28, 4, 0xFFFFFFFF);
        block(board, "RCC").write(0x24, 4, 0xFFFFFFFF);
        block(board, "RCC").write(0x20, 4, 0xFFFFFFFF);
        Peripheral& p = block(board, name);
        SCOPED_TRACE(name);
        auto before = p.save_state();
        struct Case { uint32_t offset; unsigned size; };
        std::vector<Case> cases = {{1, 4}, {2, 4}, {0, 2}, {0, 1}, {3, 1}, {p.size(), 4}, {p.size() + 0x100, 4}};
        for (Case k : cases) {
            SCOPED_TRACE(::testing::Message() << "+" << k.offset << " size " << k.size);
            board.trace().clear();
            EXPECT_EQ(p.read(k.offset, k.size), 0u);
            p.write(k.offset, k.size, 0xFFFFFFFF);
            ASSERT_EQ(board.trace().flags().size(), 2u);
            EXPECT_EQ(board.trace().flags()[0].block, name);
        }
        EXPECT_EQ(p.save_state(), before) << "a refused access changed the model";
    }
}

// Firmware that makes mistakes without end costs bounded memory: the first
// flags are kept, all are counted; a streamed trace keeps no access.
TEST(TraceBounds, FlagsAreKeptUpToTheBoundAndAllCounted) {
    Harness h(TRELVAN_FW_DIR "/tests/firmware/robust_test/robust_test.elf");
    h.trace().clear();
    // The end of the accelerators' page holds no block: every store is flagged.
    constexpr uint32_t kLo = 0x50060D00, kHi = 0x50061000, kWords = (kHi - kLo) / 4;
    uint64_t calls = Trace::kKeptFlags / kWords + 2;
    for (uint64_t i = 0; i < calls; ++i) h.call("store_words", {kLo, kHi, 0});
    EXPECT_EQ(h.trace().flags().size(), Trace::kKeptFlags);
    EXPECT_EQ(h.trace().flag_count(), calls * kWords);
    EXPECT_EQ(h.trace().flags().front().block, "bus");
}

TEST(TraceBounds, AStreamedTraceWritesEveryAccessAndKeepsNone) {
    Harness h(TRELVAN_FW_DIR "/tests/firmware/robust_test/robust_test.elf");
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    h.trace().clear();
    h.trace().stream_to(f);
    h.call("store_words", {0x50060D00, 0x50060D40, 7});
    h.trace().stream_to(nullptr);
    EXPECT_TRUE(h.trace().accesses().empty());
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text.push_back(char(c));
    std::fclose(f);
    size_t stores = 0;
    for (size_t at = 0; (at = text.find(",W,0x50060D", at)) != std::string::npos; ++at) ++stores;
    EXPECT_EQ(stores, 16u);
}

TEST(ModelState, RestoreBringsBackTheSavedStateOfEveryBlock) {
    Board board;
    for (const char* name : kBlocks) {
        Peripheral& p = block(board, name);
        SCOPED_TRACE(name);
        auto saved = p.save_state();
        ASSERT_FALSE(saved.empty());
        for (uint32_t off = 0; off < p.size(); off += 4) p.write(off, 4, 0x5A5A5A5A);
        p.restore_state(saved);
        EXPECT_EQ(p.save_state(), saved);
    }
}

TEST(ModelState, TheRandomSequenceRepeatsFromARestoredState) {
    Board board;
    block(board, "RCC").write(0x28, 4, 1u << 26);
    Peripheral& hrng = block(board, "HRNG");
    hrng.write(0x00, 4, 1);
    hrng.read(0x04, 4);
    auto saved = hrng.save_state();
    std::vector<uint32_t> first, again;
    for (int i = 0; i < 4; ++i) first.push_back(hrng.read(0x04, 4));
    hrng.restore_state(saved);
    for (int i = 0; i < 4; ++i) again.push_back(hrng.read(0x04, 4));
    EXPECT_EQ(first, again);
}

TEST(ModelState, AStateOfAnotherSizeIsRefused) {
    Board board;
    for (const char* name : kBlocks) {
        Peripheral& p = block(board, name);
        auto saved = p.save_state();
        saved.push_back(0);
        EXPECT_THROW(p.restore_state(saved), SimError) << name;
        saved.resize(saved.size() - 2);
        EXPECT_THROW(p.restore_state(saved), SimError) << name;
    }
}

}  // namespace
