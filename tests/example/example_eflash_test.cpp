// The eflash routines in SRAM and the eflash service built on them.
#include <cstdio>
#include <memory>
#include <regex>

#include "example_fixture.h"

namespace example {
namespace {

constexpr uint32_t kHalOk = 0, kHalError = 1;
constexpr uint32_t kPage = 512;
constexpr uint32_t kBase = 0x10000;

// ---- the SRAM routines --------------------------------------------------------

struct RoutineCase {
    const char* fn;
    uint32_t target, value;  // value: the word programmed (erase: none)
    uint32_t mode;
};

const std::vector<RoutineCase> kRoutines = {
    {"HAL_EFLASH_ErasePage_InSram", kBase + 0x200, 0, 2},
    {"HAL_EFLASH_ProgramWord_InSram", kBase + 0x204, 0x12345678, 1},
};

class SramRoutine : public ::testing::TestWithParam<RoutineCase> {};

// Checks the complete list of controller and eflash accesses: read CTRL, write it with the mode
// bit added, write the unlock word, store to the target, poll STATUS, then read and restore CTRL.
// A step added to, missing from or moved within the routine fails here.
TEST_P(SramRoutine, ProtocolOrderFromSramKeepingTheOtherCtrlBits) {
    const RoutineCase& c = GetParam();
    Harness h(test_elf());
    Efc& efc = *h.board().find<Efc>();
    // Bits that the routine has to carry through: 0x100 + 0x2000 + 0x20 = 0x2120. The first is 2
    // in the wait-state field, so losing it would change the eflash timing. An erase must write
    // 0x2122 and then 0x2120 again.
    const uint32_t other_bits = (2u << 7) | (1u << 13) | (1u << 5);
    efc.write(Efc::kCtrl, 4, other_bits);
    auto flash = h.board().eflash();
    std::fill(flash.begin() + kBase + 0x200, flash.begin() + kBase + 0x400, 0x00);  // a programmed page
    // Programming can only clear bits, so the target word must start as 0xFF bytes, while the rest
    // of the page stays programmed.
    if (c.mode == 1) std::fill(flash.begin() + c.target, flash.begin() + c.target + 4, 0xFF);
    h.board().eflash_changed(kBase + 0x200, 0x200);
    h.trace().clear();
    h.board().record_instructions(0, 0x50000);
    h.call(c.fn, {c.target, c.value});
    h.board().stop_recording();
    EXPECT_TRUE(h.board().executed().empty()) << "no instruction ran from eflash";

    // Eflash addresses are let through as well, so a stray read of eflash by the routine would
    // show up as an extra entry.
    auto acc = h.trace().filter([&](const Access& a) {
        return (a.addr >= kEfc && a.addr < kEfc + 0x84) || a.addr < 0x50000;
    });
    // Seven is the sequence with a single STATUS poll; with fewer entries the fixed indexes below
    // could run past the list.
    ASSERT_GE(acc.size(), 7u);
    auto is = [](const Access& a, bool write, uint32_t addr) { return a.write == write && a.addr == addr; };
    EXPECT_TRUE(is(acc[0], false, kEfc));
    EXPECT_TRUE(is(acc[1], true, kEfc));
    EXPECT_EQ(acc[1].value, other_bits | c.mode);
    EXPECT_TRUE(is(acc[2], true, kEfc + 0x04));
    EXPECT_EQ(acc[2].value, 0x5A5AA5A5u);
    EXPECT_TRUE(is(acc[3], true, c.target));
    EXPECT_EQ(acc[3].value, c.value);
    EXPECT_EQ(acc[3].size, 4u);
    size_t i = 4;
    while (i < acc.size() && is(acc[i], false, kEfc + 0x14)) ++i;
    ASSERT_GT(i, 4u) << "STATUS polled";
    // i now stands on the first access after the polls, so i - 1 is the last poll, the one that
    // saw bit 0 set and ended the loop. With three polls i is 7 and the list must hold 9 entries.
    EXPECT_EQ(acc[i - 1].value & 1, 1u);
    ASSERT_EQ(acc.size(), i + 2);
    EXPECT_TRUE(is(acc[i], false, kEfc));
    EXPECT_TRUE(is(acc[i + 1], true, kEfc));
    EXPECT_EQ(acc[i + 1].value, other_bits);
    EXPECT_EQ(h.trace().writes_to(kEfc + 0x04).size(), 1u);
    EXPECT_FALSE(h.trace().has_flag("EFC"));

    if (c.mode == 2) {
        EXPECT_TRUE(std::all_of(flash.begin() + kBase + 0x200, flash.begin() + kBase + 0x400, [](uint8_t b) { return b == 0xFF; }));
    } else {
        uint32_t w;
        std::memcpy(&w, flash.data() + c.target, 4);
        EXPECT_EQ(w, c.value);
    }
}

// On a strict board any eflash read or fetch during the operation is a bus
// error: the routine must still complete.
TEST_P(SramRoutine, CompletesOnAStrictBoard) {
    const RoutineCase& c = GetParam();
    BoardConfig strict;
    strict.strict_eflash = true;
    Harness h(test_elf(), strict);
    auto flash = h.board().eflash();
    std::fill(flash.begin() + kBase + 0x200, flash.begin() + kBase + 0x400, 0xFF);
    h.board().eflash_changed(kBase + 0x200, 0x200);
    // The page starts erased for both cases, because only completion matters here; a bus error
    // would come out of the call as an exception.
    EXPECT_NO_THROW(h.call(c.fn, {c.target, c.value}));
    EXPECT_FALSE(h.trace().has_flag("core"));
}

// Skips the 11 characters of HAL_EFLASH_ and keeps 9, which gives ErasePage and ProgramWo.
INSTANTIATE_TEST_SUITE_P(Routines, SramRoutine, ::testing::ValuesIn(kRoutines),
                         [](const auto& info) { return std::string(info.param.fn).substr(11, 9); });

// The same protocol run from eflash: the strict board must catch it, or the
// test above would prove nothing.
TEST(SramRoutine, StrictBoardFaultsTheProtocolRunFromEflash) {
    BoardConfig strict;
    strict.strict_eflash = true;
    Harness h(test_elf(), strict);
    try {
        h.call("test_erase_from_eflash", {kBase});
        FAIL() << "the protocol ran from eflash without a fault";
    } catch (const SimError& e) {
        EXPECT_NE(std::string(e.what()).find("eflash"), std::string::npos) << e.what();
    }
    // A fetch bus error (CFSR.IBUSERR), not a MemManage fault.
    uint32_t cfsr = h.read32(0xE000ED28);
    // The mask takes the whole MemManage byte and bit 8, so the value must be exactly 0x100; the
    // remaining bus-fault bits are not looked at.
    EXPECT_EQ(cfsr & 0x1FF, 1u << 8) << std::hex << cfsr;
}

TEST(SramRoutine, ServiceOnAStrictBoardNeedsNoEflashDuringOperations) {
    BoardConfig strict;
    strict.strict_eflash = true;
    Harness h(test_elf(), strict);
    uint32_t src = h.alloc(1024);
    EXPECT_EQ(h.call("HAL_EFLASH_Erase", {kBase, 1024}), kHalOk);
    EXPECT_EQ(h.call("HAL_EFLASH_ProgramWords", {kBase, src, 256}), kHalOk);
    // Bytes 100 to 699 cover parts of two pages, so the backup path runs as well. Only the
    // statuses and the flags matter; the data is not compared.
    EXPECT_EQ(h.call("HAL_EFLASH_BackupEraseProgram", {kBase + 100, src, 600}), kHalOk);
    EXPECT_FALSE(h.trace().has_flag("core"));
}

// ---- the routines' code, from the built image -------------------------------------

std::vector<std::string> disassemble(const std::string& elf, const std::string& fn) {
    std::string cmd = std::string(TRELVAN_OBJDUMP) + " -d --no-show-raw-insn --disassemble=" + fn + " " + elf;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("cannot run " + cmd);
    std::vector<std::string> insns;
    // Matches lines of the form address, colon, instruction; objdump's headings and the symbol
    // line have no colon straight after the hex digits and drop out.
    std::regex line(R"(^\s*([0-9a-f]+):\s+(.*)$)");
    char buf[512];
    while (fgets(buf, sizeof buf, pipe.get())) {
        buf[strcspn(buf, "\n")] = 0;
        std::cmatch m;
        // The address stays in front of the text because the caller checks where each instruction
        // lies. If objdump prints no such function the list is empty, which the caller's minimum
        // length turns into a failure.
        if (std::regex_search(buf, m, line)) insns.push_back(m[1].str() + " " + m[2].str());
    }
    return insns;
}

class SramRoutineCode : public ::testing::TestWithParam<const char*> {};

TEST_P(SramRoutineCode, IsALeafInSramWithNoStackAndNoLiteralPool) {
    for (const std::string& elf : {test_elf(), example_elf()}) {
        auto insns = disassemble(elf, GetParam());
        ASSERT_GE(insns.size(), 10u) << elf;
        std::string all;
        for (const auto& i : insns) {
            SCOPED_TRACE(i);
            EXPECT_EQ(i.substr(0, 4), "2000") << "runs from SRAM";
            EXPECT_EQ(i.find("pc"), std::string::npos) << "PC-relative access";
            // The word boundaries around bl matter: bls and blt are plain branches and must pass.
            // push, pop, ldm and stm have none, so ldmia is caught too.
            EXPECT_FALSE(std::regex_search(i, std::regex(R"(\bsp\b|push|pop|ldm|stm|\bbl\b|\bblx\b)"))) << "stack or call";
            all += i + "\n";
        }
        // The return must be the last line; a literal pool behind it would appear here as a .word
        // entry.
        EXPECT_NE(insns.back().find("bx\tlr"), std::string::npos) << insns.back();
        // Controller address and unlock word built into the instructions.
        EXPECT_NE(all.find("0x4002"), std::string::npos);
        EXPECT_NE(all.find("0x5a5a"), std::string::npos);
        EXPECT_NE(all.find("0xa5a5"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Routines, SramRoutineCode,
                         ::testing::Values("HAL_EFLASH_ErasePage_InSram", "HAL_EFLASH_ProgramWord_InSram"),
                         [](const auto& info) { return std::string(info.param).substr(11, 9); });

// ---- the service's statuses -----------------------------------------------------------

struct StatusCase {
    const char* name;
    const char* fn;
    uint32_t addr, count;  // bytes or words as the service takes them
    uint32_t expect;
};

// Both sides of the limit at 0x50000. EraseAcrossTheEnd would stop at 0x4FE00 + 0x400 = 0x50200.
// Two rows look valid once 32-bit arithmetic wraps: 0xFFFFFE00 + 0x400 becomes 0x200, and
// 0x40000001 words times 4 become 4 bytes. The last two rows end exactly at 0x50000 and must be
// accepted.
const std::vector<StatusCase> kRefused = {
    {"EraseBeyondTheEnd", "HAL_EFLASH_Erase", 0x50000, 512, kHalError},
    {"EraseAcrossTheEnd", "HAL_EFLASH_Erase", 0x4FE00, 1024, kHalError},
    {"EraseWrappingAround", "HAL_EFLASH_Erase", 0xFFFFFE00, 0x400, kHalError},
    {"EraseUnalignedAddress", "HAL_EFLASH_Erase", kBase + 0x100, 512, kHalError},
    {"ErasePartOfAPage", "HAL_EFLASH_Erase", kBase, 100, kHalError},
    {"ProgramUnalignedAddress", "HAL_EFLASH_ProgramWords", kBase + 2, 1, kHalError},
    {"ProgramAcrossTheEnd", "HAL_EFLASH_ProgramWords", 0x4FFFC, 2, kHalError},
    {"ProgramWordCountOverflowing", "HAL_EFLASH_ProgramWords", kBase, 0x40000001, kHalError},
    {"ReadAcrossTheEnd", "HAL_EFLASH_Read", 0x4FFFF, 2, kHalError},
    {"BackupAcrossTheEnd", "HAL_EFLASH_BackupEraseProgram", 0x4FFF0, 32, kHalError},
    {"EraseLastPage", "HAL_EFLASH_Erase", 0x4FE00, 512, kHalOk},
    {"ProgramLastWord", "HAL_EFLASH_ProgramWords", 0x4FFFC, 1, kHalOk},
};

class ServiceStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ServiceStatus, RangeChecksBeforeAnyOperation) {
    const StatusCase& c = GetParam();
    Harness h(test_elf());
    uint32_t buf = h.alloc(64);
    h.write(buf, std::vector<uint8_t>(64, 0x5A));
    Efc& efc = *h.board().find<Efc>();
    // Erase takes no buffer. For HAL_EFLASH_Read buf is the destination, which is why the check
    // below looks for its 0x5A fill.
    uint32_t r = std::string(c.fn) == "HAL_EFLASH_Erase" ? h.call(c.fn, {c.addr, c.count})
                                                         : h.call(c.fn, {c.addr, buf, c.count});
    EXPECT_EQ(r, c.expect);
    if (c.expect != kHalOk) {
        EXPECT_EQ(efc.page_erases() + efc.programs(), 0u) << "nothing started";
        EXPECT_EQ(h.read(buf, 64), std::vector<uint8_t>(64, 0x5A)) << "nothing copied";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceStatus, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Faults of the array: the service reports what it could not do.
TEST(ServiceStatus, FailedVerifyIsAnError) {
    struct Case { const char* name; std::function<void(Efc&)> fault; const char* fn; uint32_t expect; };
    const std::vector<Case> cases = {
        {"EraseLeavesAZero", [](Efc& e) { e.erase_leaves(kBase + 77, 0x00); }, "HAL_EFLASH_Erase", kHalError},
        {"ProgramBitStuckHigh", [](Efc& e) { e.stick_byte(kBase + 9, 0xFF); }, "HAL_EFLASH_ProgramWords", kHalError},
        {"BackupByteStuck", [](Efc& e) { e.stick_byte(kBase + 600, 0x12); }, "HAL_EFLASH_BackupEraseProgram", kHalError},
        {"NoFault", [](Efc&) {}, "HAL_EFLASH_BackupEraseProgram", kHalOk},
    };
    for (const auto& c : cases) {
        Harness h(test_elf());
        uint32_t src = h.alloc(1024);
        std::vector<uint8_t> data(1024);
        // The pattern differs from the stuck values at their offsets: byte 9 is 0x40 against 0xFF,
        // byte 600 is 0x69 against 0x12. With equal values the fault would go unnoticed and the
        // case would fail.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
        h.write(src, data);
        ASSERT_EQ(h.call("HAL_EFLASH_Erase", {kBase, 1024}), kHalOk);
        // Set after the first erase, so that the preparation itself still succeeds.
        c.fault(*h.board().find<Efc>());
        uint32_t r = std::string(c.fn) == "HAL_EFLASH_Erase"          ? h.call(c.fn, {kBase, 1024})
                     : std::string(c.fn) == "HAL_EFLASH_ProgramWords" ? h.call(c.fn, {kBase, src, 256})
                                                                      : h.call(c.fn, {kBase, src, 1024});
        EXPECT_EQ(r, c.expect) << c.name;
    }
}

TEST(ServiceStatus, ProgramOverDataIsAnErrorAndEveryOtherWordIsStillWritten) {
    Harness h(test_elf());
    uint32_t src = h.alloc(64);
    std::vector<uint8_t> data(64);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x80 + i);
    h.write(src, data);
    ASSERT_EQ(h.call("HAL_EFLASH_Erase", {kBase, 512}), kHalOk);
    // Byte 5 should become 0x85 but stays 0xFF, so word 1 fails its verify. The loop below shows
    // that the service went on with the words after it.
    h.board().find<Efc>()->stick_byte(kBase + 5, 0xFF);
    EXPECT_EQ(h.call("HAL_EFLASH_ProgramWords", {kBase, src, 16}), kHalError);
    auto flash = h.board().eflash();
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(flash[kBase + i], i == 5 ? 0xFF : data[i]) << i;
    h.board().find<Efc>()->clear_faults();
    // Byte 20 goes from 0x94 to 0x95 and sits in the second of the four words programmed next. The
    // faults are cleared first, which leaves this bit as the sole reason for the error.
    data[20] ^= 0x01;  // a bit that must go from 0 to 1: programming cannot
    h.write(src, data);
    EXPECT_EQ(h.call("HAL_EFLASH_ProgramWords", {kBase + 16, src + 16, 4}), kHalError);
}

// ---- erase-and-program with backup -------------------------------------------------------

struct BackupCase {
    uint32_t offset, bytes, pages;
};

class BackupEraseProgram : public ::testing::TestWithParam<BackupCase> {};

TEST_P(BackupEraseProgram, KeepsEveryByteOfTheTouchedPagesOutsideTheRange) {
    const BackupCase& c = GetParam();
    Harness h(test_elf());
    auto flash = h.board().eflash();
    // Four pages of old data around the range, programmed as a chip would hold it.
    for (uint32_t i = 0; i < 4 * kPage; ++i) flash[kBase + i] = uint8_t(0xC3 ^ (i * 13));
    h.board().eflash_changed(kBase, 4 * kPage);
    std::vector<uint8_t> old(flash.begin() + kBase, flash.begin() + kBase + 4 * kPage);
    std::vector<uint8_t> src(c.bytes);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(0x11 + 3 * i);
    uint32_t src_addr = h.alloc_bytes(src, 1);
    if (src_addr % 4 == 0) src_addr = h.alloc_bytes(src, 1) + 1;  // any source alignment
    h.write(src_addr, src);
    Efc& efc = *h.board().find<Efc>();
    EXPECT_EQ(h.call("HAL_EFLASH_BackupEraseProgram", {kBase + c.offset, src_addr, c.bytes}), kHalOk);
    // An exact count: a page erased twice, or one outside the range, fails even when the bytes
    // come out right.
    EXPECT_EQ(efc.page_erases(), c.pages);
    std::vector<uint8_t> expect = old;
    std::copy(src.begin(), src.end(), expect.begin() + c.offset);
    std::vector<uint8_t> now(flash.begin() + kBase, flash.begin() + kBase + 4 * kPage);
    // Compares all four pages, so kept bytes and new bytes are checked alike; ASSERT stops at the
    // first difference.
    for (size_t i = 0; i < now.size(); ++i) ASSERT_EQ(now[i], expect[i]) << "offset " << i;
}

// Pages follow from the first and last byte: offset 100 with 1000 bytes ends at byte 1099, in the
// third page, so 3. 511 with 2 bytes straddles one boundary. 1 with 2046 leaves only the outermost
// bytes of the four pages. A count of zero returns OK and erases nothing.
INSTANTIATE_TEST_SUITE_P(Ranges, BackupEraseProgram,
                         ::testing::Values(BackupCase{0, 512, 1}, BackupCase{100, 1000, 3}, BackupCase{511, 2, 2},
                                           BackupCase{3, 1, 1}, BackupCase{512, 1024, 2}, BackupCase{1, 2046, 4},
                                           BackupCase{3, 0, 0}),
                         [](const auto& info) {
                             return "at" + std::to_string(info.param.offset) + "_" + std::to_string(info.param.bytes);
                         });

}  // namespace
}  // namespace example
