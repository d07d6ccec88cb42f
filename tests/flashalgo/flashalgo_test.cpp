// TRELVAN_eFlash on the virtual board through the Flash OS host: the record
// read from the built image, the controller protocol in the register trace,
// relocation, whole images, failures and the `flash` command line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>

#include "efc.h"
#include "rcc.h"
#include "trelvan.h"
#include "trelvan/sim/board.h"
#include "trelvan/sim/flash_loader.h"

using namespace trelvan::sim;

namespace {

const std::string kFw = TRELVAN_FW_DIR;
const std::string kAlgoPath = kFw + "/FlashAlgo/TRELVAN_eFlash/TRELVAN_eFlash.elf";
const std::string kImagePath = kFw + "/tests/firmware/board_test/board_test.elf";

constexpr uint32_t kEfc = 0x40022000, kCtrl = kEfc + 0x00, kSec = kEfc + 0x04, kStatus = kEfc + 0x14;
constexpr uint32_t kRcc = 0x40021000;
constexpr uint32_t kCtrlAfterInit = 0x2380;

const FlashAlgorithm& algo() {
    static FlashAlgorithm a(kAlgoPath);
    return a;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return v;
}

uint32_t word_at(std::span<const uint8_t> b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The bus traffic of the EFC, the RCC and the eflash array, without time or PC.
using Traffic = std::vector<std::tuple<uint32_t, uint32_t, unsigned, bool>>;
Traffic traffic(const Trace& t) {
    Traffic out;
    for (const auto& a : t.accesses())
        if ((a.addr >= kRcc && a.addr < kEfc + 0x100) || a.addr < kEflashSize)
            out.emplace_back(a.addr, a.value, a.size, a.write);
    return out;
}

// One controller operation as the trace shows it.
struct Op {
    uint32_t mode;
    uint32_t target;
    uint32_t value;
};

// Splits EFC/eflash traffic into operations, each of which must be framed
// exactly: read CTRL, write CTRL with one mode bit added, unlock word to SEC,
// the trigger store, STATUS polled until bit 0, read CTRL, write CTRL with the
// mode bit removed. Anything else in the traffic is a failure.
std::vector<Op> framed_ops(const Trace& t) {
    auto acc = t.filter([](const Access& a) { return (a.addr >= kEfc && a.addr < kEfc + 0x100) || a.addr < kEflashSize; });
    std::vector<Op> ops;
    size_t i = 0;
    auto at = [&](size_t k) -> const Access& {
        if (k >= acc.size()) throw std::runtime_error("trace ends inside an operation");
        return acc[k];
    };
    try {
        while (i < acc.size()) {
            const Access &r = at(i), &w = at(i + 1), &sec = at(i + 2), &trig = at(i + 3);
            if (r.write || r.addr != kCtrl || !w.write || w.addr != kCtrl) throw std::runtime_error("no CTRL read-modify-write");
            uint32_t mode = w.value & ~r.value;
            if (w.value != (r.value | mode) || (mode & (mode - 1)) || !mode) throw std::runtime_error("CTRL write is not one mode bit set");
            if (!sec.write || sec.addr != kSec || sec.value != EFC_UNLOCK_WORD) throw std::runtime_error("no unlock word");
            if (!trig.write || trig.addr >= kEflashSize || trig.size != 4) throw std::runtime_error("no trigger store");
            size_t k = i + 4;
            while (true) {
                const Access& s = at(k++);
                if (s.write || s.addr != kStatus) throw std::runtime_error("no STATUS poll");
                if (s.value & 1) break;
            }
            const Access &r2 = at(k), &w2 = at(k + 1);
            if (r2.write || r2.addr != kCtrl || !w2.write || w2.addr != kCtrl || w2.value != (r2.value & ~mode))
                throw std::runtime_error("mode bit not cleared by a CTRL read-modify-write");
            ops.push_back({mode, trig.addr, trig.value});
            i = k + 2;
        }
    } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what() << " at traffic index " << i << " of " << acc.size();
    }
    return ops;
}

// A board with the algorithm laid out and initialised (Init for programming),
// its eflash loaded first as the command line does.
struct Rig {
    explicit Rig(uint32_t load_address = kSramBase, uint32_t stack = FlashLoaderConfig{}.stack_size) {
        board.eflash_changed(kEflashBase, kEflashSize);
        FlashLoaderConfig c;
        c.load_address = load_address;
        c.stack_size = stack;
        loader = std::make_unique<FlashLoader>(board, algo(), c);
    }
    Efc& efc() { return *board.find<Efc>(); }
    uint32_t ctrl() { return efc().read(Efc::kCtrl, 4); }
    std::vector<uint8_t> flash(uint32_t addr, uint32_t len) {
        auto f = board.eflash();
        return {f.begin() + addr, f.begin() + addr + len};
    }
    Board board;
    std::unique_ptr<FlashLoader> loader;
};

}  // namespace

// ---- the built image --------------------------------------------------------

TEST(FlashAlgoImage, RecordReadBackDescribesTheEflash) {
    const auto& d = algo().device();
    EXPECT_EQ(d.version, 0x0101);
    EXPECT_EQ(d.name, "TRELVAN 320KB Flash V1.1");
    EXPECT_EQ(d.type, 1);  // on-chip
    EXPECT_EQ(d.address, 0u);
    EXPECT_EQ(d.size, 320u * 1024);
    EXPECT_EQ(d.page_size, 512u);
    EXPECT_EQ(d.empty, 0xFF);
    EXPECT_EQ(d.program_timeout_ms, 100u);
    EXPECT_EQ(d.erase_timeout_ms, 1000u);
    ASSERT_EQ(d.sectors.size(), 1u);
    EXPECT_EQ(d.sectors[0].size, 0x200u);
    EXPECT_EQ(d.sectors[0].offset, 0u);
    EXPECT_EQ(d.end_marker_index, 1u);
    auto last = d.sector_at(0x4FFFF);
    EXPECT_EQ(last.addr, 0x4FE00u);
    EXPECT_EQ(last.size, 0x200u);
}

TEST(FlashAlgoImage, RegionsAndEntryPoints) {
    ElfImage img(kAlgoPath);
    std::map<std::string, Section> s;
    for (const auto& sec : img.sections()) s[sec.name] = sec;
    ASSERT_TRUE(s.count("PrgCode") && s.count("PrgData") && s.count("DevDscr"));
    EXPECT_EQ(s["PrgCode"].addr, 0u);
    EXPECT_EQ(s["PrgData"].addr, s["PrgCode"].size);
    EXPECT_EQ(s["PrgData"].size, 4u);
    EXPECT_EQ(s["DevDscr"].addr, s["PrgData"].addr + 4);
    EXPECT_EQ(s["DevDscr"].size, 4256u);
    EXPECT_EQ(img.address("FlashDevice"), s["DevDscr"].addr);
    EXPECT_EQ(word_at(algo().blob(), algo().data_offset()), 0u);
    for (const char* e : {"Init", "UnInit", "EraseChip", "EraseSector", "ProgramPage"}) {
        auto off = algo().entry(e);
        ASSERT_TRUE(off) << e;
        EXPECT_LT(*off, s["PrgCode"].size) << e;
    }
}

// The same objects linked 0x10000 higher give the same code byte for byte:
// nothing in PrgCode depends on where it is. The bases and the unlock word
// sit in the constant pool as plain values (the unlock word being the device
// header's).
TEST(FlashAlgoImage, CodeIsPositionIndependent) {
    FlashAlgorithm moved(kFw + "/FlashAlgo/TRELVAN_eFlash/TRELVAN_eFlash_moved.elf");
    EXPECT_EQ(ElfImage(kFw + "/FlashAlgo/TRELVAN_eFlash/TRELVAN_eFlash_moved.elf").address("Init") & ~1u,
              0x10000u + *algo().entry("Init"));
    EXPECT_EQ(moved.code_size(), algo().code_size());
    EXPECT_EQ(moved.blob(), algo().blob());
    for (const char* e : {"Init", "UnInit", "EraseChip", "EraseSector", "ProgramPage"})
        EXPECT_EQ(moved.entry(e), algo().entry(e)) << e;

    std::span<const uint8_t> code(algo().blob().data(), algo().code_size());
    auto has_word = [&](uint32_t w) {
        for (size_t i = 0; i + 4 <= code.size(); i += 4)
            if (word_at(code, i) == w) return true;
        return false;
    };
    EXPECT_TRUE(has_word(EFC_UNLOCK_WORD));
    EXPECT_TRUE(has_word(kEfc));
    EXPECT_TRUE(has_word(kRcc));
}

namespace {

std::string command_output(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
    return out;
}

}  // namespace

// The shipped FLM as arm-none-eabi-readelf shows it, in the layout that
// flash-algorithm importers expect: code read-and-execute, data read-write
// (SHF_WRITE), the record in a section of its own, each in a load segment of
// its own with those permissions, and no relocation section.
TEST(FlashAlgoImage, LayoutIsTheOneImportersExpect) {
    const std::string flm = kFw + "/FlashAlgo/TRELVAN_eFlash/TRELVAN_eFlash.FLM";
    std::string out = command_output(std::string(ARM_READELF) + " -S -l -W " + flm + " 2>&1");
    std::map<std::string, std::pair<std::string, std::string>> sections;  // name: type, flags
    std::vector<std::string> rel_sections;
    std::vector<std::string> loads;        // flags of each LOAD header
    std::vector<std::string> mapping;      // sections of each segment
    std::istringstream lines(out);
    bool in_mapping = false;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line);
        std::vector<std::string> f{std::istream_iterator<std::string>(w), {}};
        if (f.empty()) continue;
        if (line.find("Section to Segment mapping") != std::string::npos) in_mapping = true;
        if (f[0].front() == '[' && f.size() > 2 && !in_mapping) {
            // "[ 1] PrgCode PROGBITS addr off size es flags lk inf al", "[ 1]" may be one or two fields
            size_t i = f[0] == "[" ? 2 : 1;
            if (f.size() < i + 10) continue;
            std::string name = f[i], type = f[i + 1];
            sections[name] = {type, f.size() == i + 10 ? f[i + 6] : ""};
            if (type == "REL" || type == "RELA") rel_sections.push_back(name);
        } else if (f[0] == "LOAD" && f.size() >= 8) {
            std::string flags;
            for (size_t k = 6; k + 1 < f.size(); ++k) flags += f[k];
            loads.push_back(flags);
        } else if (in_mapping && f.size() >= 1 && std::isdigit(uint8_t(f[0][0]))) {
            std::string list;
            for (size_t k = 1; k < f.size(); ++k) list += (k > 1 ? " " : "") + f[k];
            mapping.push_back(list);
        }
    }
    ASSERT_TRUE(sections.count("PrgCode") && sections.count("PrgData") && sections.count("DevDscr")) << out;
    EXPECT_EQ(sections["PrgCode"], std::make_pair(std::string("PROGBITS"), std::string("AX")));
    EXPECT_EQ(sections["PrgData"], std::make_pair(std::string("PROGBITS"), std::string("WA")));
    EXPECT_EQ(sections["DevDscr"], std::make_pair(std::string("PROGBITS"), std::string("A")));
    EXPECT_TRUE(rel_sections.empty()) << "relocation section " << rel_sections.front();
    EXPECT_EQ(loads, (std::vector<std::string>{"RE", "RW", "R"})) << out;
    EXPECT_EQ(mapping, (std::vector<std::string>{"PrgCode", "PrgData", "DevDscr"})) << out;
    EXPECT_LE(algo().code_size(), 320u);
}

// ---- entry points on the board ------------------------------------------------

TEST(FlashAlgo, InitGivesTheSameRegisterSequenceForAnyArguments) {
    Traffic first;
    for (auto [adr, clk, fnc] : {std::tuple{0u, 0u, 1u}, {0x1000u, 120'000'000u, 2u}, {0xFFFFFFFFu, 1u, 3u}}) {
        Rig rig;
        rig.board.trace().clear();
        EXPECT_EQ(rig.loader->init(adr, clk, fnc), 0u);
        Traffic t = traffic(rig.board.trace());
        if (first.empty()) first = t;
        EXPECT_EQ(t, first) << "Init(" << adr << ", " << clk << ", " << fnc << ")";
        EXPECT_EQ(rig.ctrl(), kCtrlAfterInit);
    }
    // The set-up ends with the EFC clock on, the RC64M clock selected and the
    // controller written whole.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back(), std::make_tuple(kCtrl, kCtrlAfterInit, 4u, true));
    EXPECT_NE(std::find(first.begin(), first.end(), std::make_tuple(kRcc + 0x14, 0u, 4u, true)), first.end());
    auto ahb = std::find_if(first.begin(), first.end(), [](auto& a) { return std::get<0>(a) == kRcc + 0x28 && std::get<3>(a); });
    ASSERT_NE(ahb, first.end());
    EXPECT_TRUE(std::get<1>(*ahb) & (1u << 5));
}

// Init step by step: each read-modify-write changes exactly its bits, the
// plain writes store their whole value, the divider poll ends on bit 31, and
// the four busy waits sit between the accesses they separate, 100, 10000,
// 1000 and 100 counts long (count + 1 passes each).
TEST(FlashAlgo, InitMakesItsRegisterSequenceInOrder) {
    Rig rig;
    ElfImage img(kAlgoPath);
    auto delay = img.find("delay");
    ASSERT_TRUE(delay);
    const uint32_t lo = rig.loader->code_base() + (delay->value & ~1u), hi = lo + delay->size;
    // Every bit that Init changes starts at the other value, so that each
    // read-modify-write, and the order of two on one register, shows.
    Rcc& rcc = *rig.board.find<Rcc>();
    rcc.write(Rcc::kRcr, 4, (1u << 16) | 0x7);
    rcc.write(Rcc::kRc64mCr, 4, rcc.reg(Rcc::kRc64mCr) | (1u << 3));
    rcc.write(Rcc::kCcr2, 4, 0x1);
    rig.board.trace().clear();
    rig.board.record_instructions(kSramBase, kSramBase + kSramSize);  // all the call runs
    const uint64_t start = rig.board.instructions();
    ASSERT_EQ(rig.loader->init(0, 0, 1), 0u);
    rig.board.stop_recording();

    enum Kind { Set, Clear, Store, PollSet };
    struct Step { Kind kind; uint32_t addr, mask; };
    const uint32_t rcr = kRcc + 0x00, ccr1 = kRcc + 0x14, ccr2 = kRcc + 0x18, ahbenr = kRcc + 0x28, rch = kRcc + 0x2C;
    const std::vector<Step> steps = {
        {Clear, rcr, 1u << 16}, {Set, rcr, 1u << 16}, /* delay 100 */ {Clear, rcr, 0x7}, {Set, rch, 1u << 0},
        {Clear, rch, 1u << 3}, /* delay 10000 */ {Set, ahbenr, 1u << 5}, {Store, ccr1, 0}, /* delay 1000 */
        {Clear, ccr2, 0x3FFF}, /* delay 100 */ {PollSet, ccr2, 1u << 31}, {Store, kCtrl, kCtrlAfterInit},
    };
    auto acc = rig.board.trace().filter([](const Access& a) { return a.addr >= kRcc && a.addr < kEfc + 0x100; });
    size_t i = 0;
    std::vector<uint64_t> step_end;  // instruction of each step's last access
    for (size_t n = 0; n < steps.size(); ++n) {
        const Step& s = steps[n];
        SCOPED_TRACE(::testing::Message() << "step " << n << " at access " << i);
        ASSERT_LT(i, acc.size());
        ASSERT_EQ(acc[i].addr, s.addr);
        switch (s.kind) {
            case Set:
            case Clear:
                ASSERT_LT(i + 1, acc.size());
                ASSERT_FALSE(acc[i].write);
                ASSERT_TRUE(acc[i + 1].write && acc[i + 1].addr == s.addr);
                EXPECT_EQ(acc[i + 1].value, s.kind == Set ? acc[i].value | s.mask : acc[i].value & ~s.mask);
                i += 2;
                break;
            case Store:
                ASSERT_TRUE(acc[i].write);
                EXPECT_EQ(acc[i].value, s.mask);
                ++i;
                break;
            case PollSet:
                while (i < acc.size() && !acc[i].write && acc[i].addr == s.addr && !(acc[i].value & s.mask)) ++i;
                ASSERT_LT(i, acc.size());
                ASSERT_TRUE(!acc[i].write && acc[i].addr == s.addr && (acc[i].value & s.mask));
                ++i;
                break;
        }
        step_end.push_back(acc[i - 1].instruction);
    }
    EXPECT_EQ(i, acc.size()) << "accesses after the controller set-up";

    // The calls of delay: runs of instructions inside it, each from its entry.
    const auto& ex = rig.board.executed();
    ASSERT_EQ(ex.size(), rig.board.instructions() - start) << "an instruction ran outside SRAM";
    std::vector<uint64_t> length, at;
    for (size_t k = 0; k < ex.size();) {
        if (ex[k] != lo) {
            ++k;
            continue;
        }
        size_t j = k;
        while (j < ex.size() && ex[j] >= lo && ex[j] < hi) ++j;
        length.push_back(j - k);
        at.push_back(start + k + 1);
        k = j;
    }
    ASSERT_EQ(length.size(), 4u);
    // Passes per instruction: count + 1 passes for counts 100, 10000, 1000, 100.
    const uint64_t per_pass = (length[1] - length[0]) / 9900, fixed = length[0] - 101 * per_pass;
    EXPECT_GT(per_pass, 0u);
    EXPECT_EQ(length[1], fixed + 10001 * per_pass);
    EXPECT_EQ(length[2], fixed + 1001 * per_pass);
    EXPECT_EQ(length[3], length[0]);
    EXPECT_LT(fixed, 16u);
    // Between the steps they separate: after steps 1, 4, 6 and 7.
    const size_t after[4] = {1, 4, 6, 7};
    for (int d = 0; d < 4; ++d) {
        EXPECT_GT(at[d], step_end[after[d]]) << "delay " << d;
        EXPECT_LT(at[d], step_end[after[d] + 1]) << "delay " << d;
    }
}

TEST(FlashAlgo, UnInitTouchesNoRegister) {
    Rig rig;
    rig.loader->init(0, 0, 2);
    for (uint32_t fnc : {1u, 2u, 3u}) {
        rig.board.trace().clear();
        EXPECT_EQ(rig.loader->uninit(fnc), 0u);
        EXPECT_TRUE(rig.board.trace().accesses().empty()) << "UnInit(" << fnc << ")";
    }
    EXPECT_EQ(rig.ctrl(), kCtrlAfterInit);
}

TEST(FlashAlgo, ProgramPageIssuesOneFramedWordProgramPerWord) {
    Rig rig;
    rig.loader->init(0, 0, 2);
    auto data = pattern(512, 1);
    rig.board.trace().clear();
    EXPECT_EQ(rig.loader->program_page(0x1000, data), 0u);
    auto ops = framed_ops(rig.board.trace());
    ASSERT_EQ(ops.size(), 128u);
    for (size_t k = 0; k < ops.size(); ++k) {
        EXPECT_EQ(ops[k].mode, EFC_WRITE_MODE);
        EXPECT_EQ(ops[k].target, 0x1000 + 4 * k);
        EXPECT_EQ(ops[k].value, word_at(data, 4 * k));
    }
    EXPECT_EQ(rig.flash(0x1000, 512), data);
    EXPECT_EQ(rig.efc().programs(), 128u);
}

// A size that is not a whole number of words programs one word per word
// started, the last one filled up with the empty value: the host's buffer
// beyond sz (here 0xA5) never reaches the eflash, and bytes after sz that
// were programmed before (a second image starting in that word) keep their
// value. 0 programs nothing.
TEST(FlashAlgo, ProgramPageChangesNoByteBeyondTheSize) {
    for (uint32_t sz : {0u, 1u, 3u, 5u, 6u, 8u, 11u}) {
        SCOPED_TRACE(::testing::Message() << "sz " << sz);
        Rig rig;
        const uint32_t at = 0x2000;
        auto f = rig.board.eflash();
        auto earlier = pattern(16, 8);  // the bytes already programmed from at + sz on
        std::copy(earlier.begin() + sz, earlier.end(), f.begin() + at + sz);
        rig.board.eflash_changed(at, 16);
        rig.loader->init(0, 0, 2);
        std::vector<uint8_t> buffer = pattern(16, 7);
        std::fill(buffer.begin() + sz, buffer.end(), 0xA5);
        rig.board.trace().clear();
        EXPECT_EQ(rig.loader->program_page(at, buffer, sz), 0u);
        auto ops = framed_ops(rig.board.trace());
        ASSERT_EQ(ops.size(), (sz + 3) / 4);
        for (size_t k = 0; k < ops.size(); ++k) {
            EXPECT_EQ(ops[k].target, at + 4 * k);
            for (uint32_t lane = 0; lane < 4; ++lane) {
                uint32_t n = uint32_t(4 * k) + lane;
                EXPECT_EQ(uint8_t(ops[k].value >> 8 * lane), n < sz ? buffer[n] : 0xFF) << "byte " << n;
            }
        }
        auto got = rig.flash(at, 16);
        for (uint32_t n = 0; n < 16; ++n) EXPECT_EQ(got[n], n < sz ? buffer[n] : earlier[n]) << "byte " << n;
    }
}

TEST(FlashAlgo, ProgramPageTakesABufferOfAnyAlignment) {
    Rig rig;
    rig.loader->init(0, 0, 2);
    auto data = pattern(16, 3);
    uint32_t buf = rig.loader->page_buffer() + 1;
    rig.board.write_mem(buf, data.data(), data.size());
    EXPECT_EQ(rig.loader->call("ProgramPage", {0x3000, 16, buf}, 100), 0u);
    EXPECT_EQ(rig.flash(0x3000, 16), data);
}

TEST(FlashAlgo, EraseSectorAndEraseChipTriggerWithTheirModeBit) {
    struct Case {
        const char* name;
        uint32_t mode, target, erased_lo, erased_hi;
        std::function<uint32_t(FlashLoader&)> run;
    };
    const Case cases[] = {
        {"EraseSector(0x400)", EFC_PAGE_ERASE_MODE, 0x400, 0x400, 0x600, [](FlashLoader& l) { return l.erase_sector(0x400); }},
        {"EraseChip", EFC_CHIP_ERASE_MODE, 0x0, 0x0, kEflashSize, [](FlashLoader& l) { return l.erase_chip(); }},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto f = rig.board.eflash();
        std::fill(f.begin(), f.end(), 0x00);  // fully programmed
        rig.board.eflash_changed(0, kEflashSize);
        rig.loader->init(0, 0, 1);
        rig.board.trace().clear();
        EXPECT_EQ(c.run(*rig.loader), 0u) << c.name;
        auto ops = framed_ops(rig.board.trace());
        ASSERT_EQ(ops.size(), 1u) << c.name;
        EXPECT_EQ(ops[0].mode, c.mode) << c.name;
        EXPECT_EQ(ops[0].target, c.target) << c.name;
        EXPECT_EQ(ops[0].value, 0u) << c.name;
        for (uint32_t a : {0u, c.erased_lo - (c.erased_lo ? 1 : 0), c.erased_lo, c.erased_hi - 1, c.erased_hi}) {
            if (a >= kEflashSize) continue;
            EXPECT_EQ(f[a], a >= c.erased_lo && a < c.erased_hi ? 0xFF : 0x00) << c.name << " at " << a;
        }
    }
}

// Every operation leaves CTRL as it found it, whatever it held.
TEST(FlashAlgo, CtrlIsTheSameBeforeAndAfterEveryOperation) {
    auto data = pattern(512, 9);
    for (uint32_t before : {kCtrlAfterInit, uint32_t(kCtrlAfterInit | EFC_SLEEP_EN | EFC_ARCT_EN)}) {
        Rig rig;
        rig.loader->init(0, 0, 1);
        rig.efc().write(Efc::kCtrl, 4, before);
        rig.loader->erase_sector(0x800);
        EXPECT_EQ(rig.ctrl(), before) << "EraseSector";
        rig.loader->program_page(0x800, data);
        EXPECT_EQ(rig.ctrl(), before) << "ProgramPage";
        rig.loader->erase_chip();
        EXPECT_EQ(rig.ctrl(), before) << "EraseChip";
    }
}

// The same calls with the algorithm laid out at three SRAM addresses give the
// same traffic and the same eflash.
TEST(FlashAlgo, RunsIdenticallyAtAnySramAddress) {
    auto data = pattern(512, 5);
    Traffic first;
    std::vector<uint8_t> first_flash;
    for (uint32_t at : {0x20000000u, 0x20004804u, 0x2000E000u}) {
        Rig rig(at);
        EXPECT_EQ(rig.loader->code_base(), at + 4);
        EXPECT_EQ(rig.loader->static_base(), at + 4 + algo().data_offset());
        // Page 0, whose cached translation the eflash load invalidated first.
        rig.loader->init(0, 64'000'000, 1);
        rig.loader->erase_sector(0x0);
        rig.loader->uninit(1);
        rig.loader->init(0, 64'000'000, 2);
        rig.loader->program_page(0x0, data);
        rig.loader->uninit(2);
        Traffic t = traffic(rig.board.trace());
        auto flash = rig.flash(0, 0x2000);
        if (first.empty()) first = t, first_flash = flash;
        EXPECT_EQ(t, first) << "at " << std::hex << at;
        EXPECT_EQ(flash, first_flash) << "at " << std::hex << at;
    }
    EXPECT_EQ(std::vector(first_flash.begin(), first_flash.begin() + 512), data);
}

// ---- whole images -------------------------------------------------------------

TEST(FlashHost, ProgramsAndVerifiesAnImageThatThenBootsFromEflash) {
    Rig rig;
    rig.board.trace().enabled = false;
    auto image = eflash_segments(ElfImage(kImagePath));
    ASSERT_FALSE(image.empty());
    std::vector<FlashPhase> phases;
    rig.loader->on_progress = [&](const FlashProgress& p) {
        if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
        EXPECT_LE(p.done, p.total);
    };
    FlashSummary s = rig.loader->program(image);
    EXPECT_EQ(phases, (std::vector{FlashPhase::Erase, FlashPhase::Program, FlashPhase::Verify}));
    uint32_t end = 0;
    for (const auto& seg : image) {
        EXPECT_EQ(rig.flash(seg.addr, uint32_t(seg.data.size())), seg.data);
        end = std::max(end, seg.addr + uint32_t(seg.data.size()));
    }
    uint32_t pages = (end + 511) / 512;
    EXPECT_EQ(s.pages_programmed, pages);
    EXPECT_EQ(s.sectors_erased, pages);
    EXPECT_EQ(rig.efc().page_erases(), pages);

    rig.board.reset();
    rig.board.set_time_limit(rig.board.seconds() + 1);
    RunResult r = rig.board.run();
    EXPECT_EQ(r.reason, StopReason::Exit) << r.message;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(rig.board.console(), "board test image: console up\r\n");
}

// Sectors outside the image keep their content unless a chip erase is asked.
TEST(FlashHost, ErasesOnlyTheSectorsTheImageTouchesUnlessChipErase) {
    for (bool chip : {false, true}) {
        Rig rig;
        auto f = rig.board.eflash();
        std::fill(f.begin(), f.end(), 0x00);
        rig.board.eflash_changed(0, kEflashSize);
        auto data = pattern(700, 2);  // 0x1100..0x13BB: sectors 0x1000 and 0x1200
        rig.loader->program({Segment{0x1100, data}}, chip);
        EXPECT_EQ(rig.flash(0x1100, 700), data);
        // Padding of the partial pages reads erased.
        EXPECT_EQ(f[0x10FF], 0xFF);
        EXPECT_EQ(f[0x1100 + 700], 0xFF);
        EXPECT_EQ(f[0x0FFF], chip ? 0xFF : 0x00);
        EXPECT_EQ(f[0x1400], chip ? 0xFF : 0x00);
        EXPECT_EQ(rig.efc().page_erases(), chip ? 0u : 2u);
        EXPECT_EQ(rig.efc().chip_erases(), chip ? 1u : 0u);
    }
}

TEST(FlashHost, VerifyMismatchNamesTheAddress) {
    Rig rig;
    auto data = pattern(1024, 4);
    rig.efc().stick_byte(0x2345, uint8_t(~data[0x345]));
    try {
        rig.loader->program({Segment{0x2000, data}});
        FAIL() << "a stuck byte passed verification";
    } catch (const FlashError& e) {
        EXPECT_NE(std::string(e.what()).find("verify failed at 0x00002345"), std::string::npos) << e.what();
    }
}

TEST(FlashHost, ControllerThatNeverCompletesTimesOutInVirtualTime) {
    struct Case { const char* name; double limit_s; std::function<void(FlashLoader&)> run; };
    auto data = pattern(512, 6);
    const Case cases[] = {
        {"ProgramPage", 0.100, [&](FlashLoader& l) { l.program_page(0x1000, data); }},
        {"EraseSector", 1.000, [](FlashLoader& l) { l.erase_sector(0x1000); }},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.board.trace().enabled = false;
        rig.loader->init(0, 0, 2);
        rig.efc().hang(true);
        double t0 = rig.board.seconds();
        try {
            c.run(*rig.loader);
            ADD_FAILURE() << c.name << " returned although the controller never completed";
        } catch (const FlashError& e) {
            std::string msg = e.what();
            EXPECT_NE(msg.find(c.name), std::string::npos) << msg;
            EXPECT_NE(msg.find("did not return within " + std::to_string(int(c.limit_s * 1000)) + " ms"), std::string::npos) << msg;
        }
        double dt = rig.board.seconds() - t0;
        EXPECT_GE(dt, c.limit_s) << c.name;
        EXPECT_LT(dt, c.limit_s + 0.05) << c.name;
    }
}

TEST(FlashHost, StackOverrunIsCaughtByTheCanary) {
    Rig rig(kSramBase, 8);  // Init needs more than two words
    try {
        rig.loader->init(0, 0, 1);
        FAIL() << "an 8-byte stack was enough";
    } catch (const FlashError& e) {
        EXPECT_NE(std::string(e.what()).find("overran its stack"), std::string::npos) << e.what();
    }
}

TEST(FlashHost, FaultInTheAlgorithmIsReportedNotRun) {
    Rig rig;
    rig.loader->init(0, 0, 2);
    try {
        rig.loader->call("ProgramPage", {0x1000, 4, 0x60000000}, 100);  // buffer on no memory
        FAIL() << "a bus error went unnoticed";
    } catch (const FlashError& e) {
        EXPECT_NE(std::string(e.what()).find("raised exception"), std::string::npos) << e.what();
    }
}

TEST(FlashHost, ImageOutsideTheDeviceIsRefused) {
    Rig rig;
    EXPECT_THROW(rig.loader->program({Segment{kEflashSize - 4, std::vector<uint8_t>(8, 1)}}), SimError);
    EXPECT_THROW(rig.loader->program({}), SimError);
    EXPECT_EQ(rig.efc().page_erases(), 0u);
}

TEST(FlashHost, LayoutThatDoesNotFitInSramIsRefused) {
    Board board;
    const uint32_t stack = FlashLoaderConfig{}.stack_size;
    // Stacks near 4 GB must not wrap the layout round into SRAM.
    struct Case { uint32_t at, stack; };
    for (Case k : {Case{0x2000FF00u, stack}, Case{0x20000002u, stack}, Case{0x10000000u, stack},
                   Case{kSramBase, 0xFFFFFFF0u}, Case{kSramBase, 0xFFFFFFFFu}}) {
        FlashLoaderConfig c;
        c.load_address = k.at;
        c.stack_size = k.stack;
        EXPECT_THROW((FlashLoader{board, algo(), c}), SimError) << std::hex << k.at << " stack " << k.stack;
    }
}

// Calls the interface has no room for are refused before anything runs.
TEST(FlashHost, CallsBeyondTheInterfaceAreRefused) {
    Rig rig;
    rig.loader->init(0, 0, 2);
    const uint64_t before = rig.board.instructions();
    EXPECT_THROW(rig.loader->call("ProgramPage", {0x1000, 4, rig.loader->page_buffer(), 0, 0}, 100), SimError);
    std::vector<uint8_t> page(512, 0x5A);
    EXPECT_THROW(rig.loader->program_page(0x1000, page, 516), SimError);
    EXPECT_EQ(rig.board.instructions(), before);
    EXPECT_EQ(rig.efc().programs(), 0u);
}

// ---- the command line -----------------------------------------------------------

namespace {

struct Cli {
    int status;
    std::string out, err;
};

// The scratch files of a test process, in one directory removed at its exit
// whatever the tests' outcome.
struct ScratchDir {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("flashalgo-" + std::to_string(getpid()));
    ScratchDir() { std::filesystem::create_directories(path); }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string tmp(const std::string& name) {
    static ScratchDir dir;
    return (dir.path / name).string();
}

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spit(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

Cli run_cli(const std::string& args) {
    std::string out = tmp("out"), err = tmp("err");
    int rc = std::system((std::string(TRELVAN_SIM_EXE) + " " + args + " >" + out + " 2>" + err).c_str());
    return {WEXITSTATUS(rc), slurp(out), slurp(err)};
}

// A copy of the algorithm with every `from` replaced by `to` (same length).
std::string patched_algo(const std::string& name, const std::string& from, const std::string& to) {
    std::string bytes = slurp(kAlgoPath);
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1))
        bytes.replace(at, to.size(), to);
    std::string p = tmp(name);
    spit(p, bytes);
    return p;
}

// A copy with one word of the record changed.
std::string patched_record(const std::string& name, size_t offset, uint32_t value) {
    std::string bytes = slurp(kAlgoPath);
    size_t rec = bytes.find("TRELVAN 320KB Flash V1.1");
    EXPECT_NE(rec, std::string::npos);
    std::memcpy(bytes.data() + rec - 2 + offset, &value, 4);
    std::string p = tmp(name);
    spit(p, bytes);
    return p;
}

}  // namespace

TEST(FlashCli, ProgramsAnEflashFileThatRunRuns) {
    std::string file = tmp("eflash.bin");
    std::filesystem::remove(file);
    Cli f = run_cli("flash --algo " + kAlgoPath + " --eflash " + file + " " + kImagePath);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.err, "");  // no progress bar when standard error is a file
    EXPECT_NE(f.out.find("programmed and verified"), std::string::npos) << f.out;
    std::string flash = slurp(file);
    ASSERT_EQ(flash.size(), kEflashSize);
    EXPECT_EQ(uint8_t(flash.back()), 0xFF);  // created erased

    Cli r = run_cli("run --eflash " + file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "board test image: console up\r\n");

    Cli p = run_cli("flash --progress --quiet --chip-erase --load-address 0x20008000 --algo " + kAlgoPath +
                    " --eflash " + file + " " + kImagePath);
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "");
    for (const char* phase : {"erase", "program", "verify"})
        EXPECT_NE(p.err.find(std::string(phase)), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("100%"), std::string::npos);
    std::filesystem::remove(file);
}

TEST(FlashCli, BadInputGivesOneLineAndNonZeroExit) {
    std::string file = tmp("bad-eflash.bin");
    std::string truncated = tmp("truncated.elf");
    spit(truncated, slurp(kAlgoPath).substr(0, 200));
    std::string not_elf = tmp("not-elf.FLM");
    spit(not_elf, std::string(4096, 'x'));
    std::string short_eflash = tmp("short-eflash.bin");
    spit(short_eflash, std::string(1000, '\xFF'));
    struct Case { const char* name; std::string args; const char* says; };
    const Case cases[] = {
        {"missing FLM", "--algo " + tmp("nope.elf") + " --eflash " + file + " " + kImagePath, "nope.elf"},
        {"not an ELF", "--algo " + not_elf + " --eflash " + file + " " + kImagePath, "not an ELF file"},
        {"truncated FLM", "--algo " + truncated + " --eflash " + file + " " + kImagePath, truncated.c_str()},
        {"missing symbol", "--algo " + patched_algo("nosym.elf", "ProgramPage", "ProgramPagX") + " --eflash " + file + " " + kImagePath,
         "no symbol ProgramPage"},
        {"no record symbol", "--algo " + patched_algo("nodev.elf", "FlashDevice", "FlashDevicX") + " --eflash " + file + " " + kImagePath,
         "no symbol FlashDevice"},
        {"record beyond the eflash", "--algo " + patched_record("big.elf", 136, 0x100000) + " --eflash " + file + " " + kImagePath,
         "outside the eflash"},
        {"record elsewhere", "--algo " + patched_record("moved.elf", 132, 0x08000000) + " --eflash " + file + " " + kImagePath,
         "outside the eflash"},
        {"record with a broken sector list", "--algo " + patched_record("noend.elf", 168, 0x200) + " --eflash " + file + " " + kImagePath,
         "FlashDevice record"},
        {"eflash file of the wrong size", "--algo " + kAlgoPath + " --eflash " + short_eflash + " " + kImagePath, "must be"},
        {"algorithm is not an FLM", "--algo " + kImagePath + " --eflash " + file + " " + kImagePath, "not a flash algorithm"},
        {"load address", "--load-address 0x30000000 --algo " + kAlgoPath + " --eflash " + file + " " + kImagePath,
         "not a word-aligned SRAM address"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(file);
        Cli r = run_cli("flash " + c.args);
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(file)) << c.name << ": eflash file written";
    }
}

// `serve`, the board as a flash host's probe sees it: each request gets one
// answer line, a bad one an error line without ending the session, the eflash
// is written only through its controller, and the file is saved at the end.
TEST(ServeCli, AnswersEveryRequestOnOneLine) {
    std::string file = tmp("serve-eflash.bin"), requests = tmp("serve-requests");
    std::filesystem::remove(file);
    struct Case { std::string request, answer; };
    const Case cases[] = {
        {"write 0x20000100 00be00bf", "ok"},             // BKPT #0; NOP
        {"read 0x20000100 4", "ok 00be00bf"},
        {"reg pc 0x20000100", "ok"},
        {"reg r5 77", "ok"},
        {"reg r5", "ok 0x0000004D"},
        {"run 0.01", "ok breakpoint 0x20000100"},
        {"write 0x00000000 00", "error write: 0x00000000 + 1 is not in the SRAM"},
        {"write 0x20000000 0g", "error write: data is not hexadecimal"},
        {"read 0x40022000 4", "error read: 0x40022000 + 4 is not in the eflash or the SRAM"},
        {"read 0x2000FFFF 2", "error read: 0x2000FFFF + 2 is not in the eflash or the SRAM"},
        {"reg r16", "error reg: no register r16"},
        {"reg pc 0x1FFFFFFFF", "error value '0x1FFFFFFFF' is not a 32-bit number"},
        {"run 0", "error run: '0' is not a positive number of seconds"},
        {"read 0", "error read: wrong number of arguments"},
        {"jump 0", "error unknown request jump"},
        {"read 0x0004FFFC 4", "ok ffffffff"},
    };
    std::string in, want;
    for (const auto& c : cases) in += c.request + "\n", want += c.answer + "\n";
    spit(requests, in + "quit\nread 0 4\n");
    Cli r = run_cli("serve --eflash " + file + " <" + requests);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(slurp(file).size(), kEflashSize);
    std::filesystem::remove(file);
    std::filesystem::remove(requests);
}
