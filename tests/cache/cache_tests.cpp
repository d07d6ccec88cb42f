// The cache operations on the board's SCB: every access and every barrier the
// real binary executes, in order, for each operation; the set/way walk over
// several geometries; the lines a by-address range maintains; CCR bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "trelvan/sim/harness.h"
#include "trelvan/sim/nvic.h"

namespace {

using namespace trelvan::sim;
using Events = std::vector<std::string>;

// The data and instruction cache enable bits in CCR. The reset value below has neither set, so
// both caches start off.
constexpr uint32_t kDc = 1u << 16, kIc = 1u << 17;
constexpr uint32_t kCcrReset = 0x00000201;

// Names for the bus addresses that run() reports. An address missing here is shown as plain hex,
// so an unexpected access still appears in the event list and fails the comparison.
const std::map<uint32_t, std::string> kScbRegs = {
    {0xE000ED14, "CCR"},     {0xE000ED80, "CCSIDR"},  {0xE000ED84, "CSSELR"},   {0xE000EF50, "ICIALLU"},
    {0xE000EF5C, "DCIMVAC"}, {0xE000EF60, "DCISW"},   {0xE000EF68, "DCCMVAC"},  {0xE000EF6C, "DCCSW"},
    {0xE000EF70, "DCCIMVAC"}, {0xE000EF74, "DCCISW"},
};

uint32_t reg_addr(const std::string& name) {
    for (const auto& [addr, n] : kScbRegs)
        if (n == name) return addr;
    // Throwing keeps a misspelt register name from passing as a register that was never written.
    throw std::invalid_argument("no SCB register " + name);
}

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%X", v);
    return s;
}

// Expected and recorded writes are both formatted here, so the lists can be compared as text.
std::string write_event(const std::string& reg, uint32_t value) { return "W " + reg + " " + hex(value); }

// The events of the set/way walk with `reg` for a cache of the given geometry.
Events walk(const std::string& reg, uint32_t last_set = 127, uint32_t last_way = 3) {
    // Writing 0 to CSSELR selects the level 1 data cache; the DSB makes that take effect before
    // CCSIDR is read for its geometry.
    Events e = {write_event("CSSELR", 0), "DSB", "R CCSIDR"};
    // The test comes before the decrement, so both loops include 0 without unsigned wraparound.
    // The way goes in from bit 30 and the set from bit 5: set 127, way 3 gives 0xC0000FE0, the
    // first write of the default walk.
    for (uint32_t set = last_set + 1; set-- > 0;)
        for (uint32_t way = last_way + 1; way-- > 0;) e.push_back(write_event(reg, (way << 30) | (set << 5)));
    return e;
}

// The left operand is taken by value, so joining lists leaves shared ones such as kEnd unchanged.
Events operator+(Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixture with a fresh board for each test. Within one test, geometry and CCR carry over from call
// to call, so cases set what they depend on before run(). writes() reads the trace that the latest
// run() left.
class Cache : public ::testing::Test {
protected:
    Harness h{TRELVAN_FW_DIR "/tests/firmware/cache_test/cache_test.elf"};

    Scb& scb() { return *h.board().find<Scb>(); }
    void set_ccr(uint32_t v) { scb().write(0x014, 4, v); }

    // Calls `fn` and returns what it did, in execution order: "DSB" or "ISB"
    // for each barrier with the full-system option (another option shows as
    // "DSB#<option>"), "R <reg>" and "W <reg> <value>" for each bus access.
    Events run(const std::string& fn, std::initializer_list<uint32_t> args = {}) {
        Board& b = h.board();
        h.trace().clear();
        b.record_instructions(kEflashBase, kEflashBase + kEflashSize);
        // Taken right before the call, because the index arithmetic below is relative to it. With
        // start = 100, the first instruction of the call counts as 101 and has index 0.
        const uint64_t start = b.instructions();
        h.call(fn, args);
        b.stop_recording();
        const std::vector<uint32_t>& executed = b.executed();

        // The k-th instruction of the call counts start + k + 1 while it runs;
        // that is the `instruction` an access made by it carries.
        std::vector<std::pair<uint64_t, std::string>> timeline;
        for (size_t k = 0; k < executed.size(); ++k) {
            std::string barrier = barrier_at(executed[k]);
            if (!barrier.empty()) timeline.emplace_back(start + k + 1, barrier);
        }
        for (const Access& a : h.trace().accesses()) {
            // An access numbered before the call would wrap to a huge index, so the one upper
            // bound check catches both ends. EXPECT does not stop the function, hence the separate
            // guard before indexing.
            const uint64_t k = a.instruction - start - 1;
            EXPECT_LT(k, executed.size());
            if (k < executed.size()) {
                // Recording covers eflash addresses alone, so an instruction run elsewhere would
                // shift the indexes; comparing PCs exposes that.
                EXPECT_EQ(executed[k], a.pc) << "trace and recording disagree";
            }
            auto it = kScbRegs.find(a.addr);
            std::string name = it != kScbRegs.end() ? it->second : hex(a.addr);
            timeline.emplace_back(a.instruction, a.write ? write_event(name, a.value) : "R " + name);
        }
        // Barriers were added first and accesses after them, so the list needs merging by
        // instruction number. A stable sort keeps several accesses of one instruction in trace
        // order.
        std::stable_sort(timeline.begin(), timeline.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(h.trace().flags().empty()) << h.trace().flags().front().message;

        Events out;
        for (auto& [at, what] : timeline) out.push_back(std::move(what));
        return out;
    }

    // Decodes the 32-bit Thumb barriers: first halfword 0xF3BF, then 0x8F4x for DSB or 0x8F6x for
    // ISB, with the option in the low four bits. 0x8F4F gives "DSB", 0x8F4B gives "DSB#11".
    // Anything else, a DMB included, returns an empty string and leaves no event.
    std::string barrier_at(uint32_t pc) {
        const uint16_t hw1 = h.board().halfword(pc);
        const uint16_t hw2 = h.board().halfword(pc + 2);
        if (hw1 != 0xF3BF) return "";
        const char* kind = (hw2 & 0xFFF0) == 0x8F40 ? "DSB" : (hw2 & 0xFFF0) == 0x8F60 ? "ISB" : nullptr;
        if (!kind) return "";
        return (hw2 & 0xF) == 0xF ? kind : std::string(kind) + "#" + std::to_string(hw2 & 0xF);
    }

    // Writes the operation made to `reg`.
    std::vector<uint32_t> writes(const std::string& reg) {
        std::vector<uint32_t> v;
        for (const Access& a : h.trace().writes_to(reg_addr(reg))) v.push_back(a.value);
        return v;
    }
};

// ---- Order of accesses and barriers, on the real binary ----

struct Sequence {
    const char* name;
    const char* fn;
    // Either empty or exactly two values; the test passes no arguments for any other count.
    std::vector<uint32_t> args;
    uint32_t ccr_before;
    Events expected;
};

// Must stay defined above kSequences, whose initializer uses it: objects in one source file are
// initialized in order of definition.
const Events kEnd = {"DSB", "ISB"};

// The walks use the default 128 sets of 4 ways, and the test sets no geometry, so these defaults
// have to match what a new board reports.
const std::vector<Sequence> kSequences = {
    {"EnableI: invalidate, two barriers, then IC", "System_EnableIAccelerate", {}, kCcrReset,
     Events{"DSB", "ISB", write_event("ICIALLU", 0), "DSB", "ISB", "R CCR", write_event("CCR", kCcrReset | kIc)} + kEnd},
    {"DisableI: invalidate then clear IC, no barrier between", "System_DisableIAccelerate", {}, kCcrReset | kIc,
     Events{"DSB", "ISB", write_event("ICIALLU", 0), "R CCR", write_event("CCR", kCcrReset)} + kEnd},
    {"InvalidateI", "System_InvalidateIAccelerate", {}, kCcrReset,
     Events{"DSB", "ISB", write_event("ICIALLU", 0)} + kEnd},
    {"EnableD: walk, DSB, then DC, no ISB before DC", "System_EnableDAccelerate", {}, kCcrReset,
     Events{"R CCR"} + walk("DCISW") + Events{"DSB", "R CCR", write_event("CCR", kCcrReset | kDc)} + kEnd},
    {"EnableD while on: returns before any maintenance", "System_EnableDAccelerate", {}, kCcrReset | kDc,
     Events{"R CCR"}},
    {"DisableD: whole walk, barriers, then clear DC", "System_DisableDAccelerate", {}, kCcrReset | kDc,
     walk("DCCISW") + Events{"DSB", "ISB", "R CCR", write_event("CCR", kCcrReset)} + kEnd},
    {"InvalidateD", "System_InvalidateDAccelerate", {}, kCcrReset | kDc, walk("DCISW") + kEnd},
    {"CleanD", "System_CleanDAccelerate", {}, kCcrReset | kDc, walk("DCCSW") + kEnd},
    {"CleanInvalidateD", "System_CleanInvalidateDAccelerate", {}, kCcrReset | kDc, walk("DCCISW") + kEnd},
    {"CleanD_by_Addr 64 bytes", "System_CleanDAccelerate_by_Addr", {0x20000000, 64}, kCcrReset | kDc,
     Events{"DSB", write_event("DCCMVAC", 0x20000000), write_event("DCCMVAC", 0x20000020)} + kEnd},
    {"InvalidateD_by_Addr 96 bytes", "System_InvalidateDAccelerate_by_Addr", {0x20000100, 96}, kCcrReset | kDc,
     Events{"DSB", write_event("DCIMVAC", 0x20000100), write_event("DCIMVAC", 0x20000120),
            write_event("DCIMVAC", 0x20000140)} + kEnd},
    {"CleanInvalidateD_by_Addr 1 byte", "System_CleanInvalidateDAccelerate_by_Addr", {0x20000040, 1},
     kCcrReset | kDc, Events{"DSB", write_event("DCCIMVAC", 0x20000040)} + kEnd},
    {"by_Addr size 0: barriers only", "System_CleanDAccelerate_by_Addr", {0x20000000, 0}, kCcrReset | kDc,
     Events{"DSB"} + kEnd},
    {"by_Addr size -5: barriers only", "System_InvalidateDAccelerate_by_Addr", {0x20000000, uint32_t(-5)},
     kCcrReset | kDc, Events{"DSB"} + kEnd},
};

TEST_F(Cache, EachOperationMakesExactlyItsAccessesAndBarriersInOrder) {
    for (const Sequence& s : kSequences) {
        SCOPED_TRACE(s.name);
        // Set anew for each case, since the enable and disable operations change CCR and EnableD
        // skips its walk when DC is already on.
        set_ccr(s.ccr_before);
        std::initializer_list<uint32_t> none{};
        // An initializer_list can't be built from a vector whose length is known only at run time,
        // so the two argument shapes are spelled out.
        Events got = s.args.size() == 2 ? run(s.fn, {s.args[0], s.args[1]}) : run(s.fn, none);
        EXPECT_EQ(got, s.expected);
    }
}

// ---- The set/way walk over several geometries ----

struct Geometry {
    // Both are counts minus one, the form CCSIDR uses, so count is (last_set + 1) * (last_way +
    // 1): 128 * 4 = 512 for the first entry.
    uint32_t last_set, last_way;
    size_t count;
    std::vector<uint32_t> head;  // first writes, in order
    uint32_t last;
};

const std::vector<Geometry> kGeometries = {
    {127, 3, 512, {0xC0000FE0, 0x80000FE0, 0x40000FE0, 0x00000FE0, 0xC0000FC0}, 0x00000000},
    {0, 0, 1, {0x00000000}, 0x00000000},
    // Set-major: both ways of set 1 before set 0.
    {1, 1, 4, {0x40000020, 0x00000020, 0x40000000, 0x00000000}, 0x00000000},
    {2, 0, 3, {0x00000040, 0x00000020, 0x00000000}, 0x00000000},
    {0, 3, 4, {0xC0000000, 0x80000000, 0x40000000, 0x00000000}, 0x00000000},
    // The largest geometry the word can address: 512 sets of 4 ways.
    {511, 3, 2048, {0xC0003FE0, 0x80003FE0}, 0x00000000},
};

// Each function with the set/way register its walk writes. EnableD invalidates, dropping stale
// contents before the cache goes on; DisableD cleans as well, so modified lines reach memory
// before it goes off.
const std::vector<std::pair<const char*, const char*>> kWholeOps = {
    {"System_EnableDAccelerate", "DCISW"},       {"System_DisableDAccelerate", "DCCISW"},
    {"System_InvalidateDAccelerate", "DCISW"},   {"System_CleanDAccelerate", "DCCSW"},
    {"System_CleanInvalidateDAccelerate", "DCCISW"},
};

TEST_F(Cache, WholeCacheOperationsVisitEverySetAndWaySetMajorDescending) {
    for (const Geometry& g : kGeometries) {
        scb().set_cache_geometry(g.last_set, g.last_way);
        for (const auto& [fn, reg] : kWholeOps) {
            SCOPED_TRACE(std::string(fn) + " sets-1=" + std::to_string(g.last_set) +
                         " ways-1=" + std::to_string(g.last_way));
            set_ccr(kCcrReset);  // DC off, so that EnableD walks
            run(fn);
            std::vector<uint32_t> w = writes(reg);
            // Has to be an ASSERT: the comparison with head and the call to back() below need that
            // many elements.
            ASSERT_EQ(w.size(), g.count);
            EXPECT_TRUE(std::equal(g.head.begin(), g.head.end(), w.begin()));
            EXPECT_EQ(w.back(), g.last);
            // Sorting comes last because the checks above depend on execution order. With the
            // count already right, no equal neighbours means as many different slots were visited
            // as the geometry has.
            std::sort(w.begin(), w.end());
            EXPECT_EQ(std::adjacent_find(w.begin(), w.end()), w.end()) << "a line slot visited twice";
        }
    }
}

// ---- The lines a by-address range maintains ----

struct Range {
    uint32_t addr;
    // Signed, so the table can hold negative sizes, for which no line is expected.
    int32_t dsize;
    std::vector<uint32_t> lines;  // every line the range touches, in order
};

// The last line is the one holding addr + dsize - 1. From 0x20000004, 60 bytes end at 0x2000003F
// and touch two lines; 61 bytes end at 0x20000040 and touch a third.
const std::vector<Range> kRanges = {
    {0x20000000, 64, {0x20000000, 0x20000020}},
    {0x20000000, 1, {0x20000000}},
    {0x20000000, 32, {0x20000000}},
    {0x20000000, 33, {0x20000000, 0x20000020}},
    {0x20000000, 0, {}},
    {0x20000000, -5, {}},
    // Unaligned starts: the line that holds the last byte is maintained too.
    {0x20000010, 32, {0x20000000, 0x20000020}},
    {0x2000001F, 2, {0x20000000, 0x20000020}},
    {0x20000004, 60, {0x20000000, 0x20000020}},
    {0x20000004, 61, {0x20000000, 0x20000020, 0x20000040}},
    {0x20000001, 31, {0x20000000}},
    {0x20000010, 0, {}},
    {0x20000010, -1, {}},
};

const std::vector<std::pair<const char*, const char*>> kAddrOps = {
    {"System_InvalidateDAccelerate_by_Addr", "DCIMVAC"},
    {"System_CleanDAccelerate_by_Addr", "DCCMVAC"},
    {"System_CleanInvalidateDAccelerate_by_Addr", "DCCIMVAC"},
};

TEST_F(Cache, ByAddressOperationsMaintainEveryLineTheRangeTouches) {
    for (const Range& r : kRanges) {
        for (const auto& [fn, reg] : kAddrOps) {
            SCOPED_TRACE(std::string(fn) + " addr=" + hex(r.addr) + " dsize=" + std::to_string(r.dsize));
            // The cast keeps the bit pattern, so -5 reaches the function as 0xFFFFFFFB.
            Events e = run(fn, {r.addr, uint32_t(r.dsize)});
            std::vector<uint32_t> lines;
            // Clearing the low five bits reduces an address to its 32-byte line, so a write
            // anywhere within the right line is accepted.
            for (uint32_t v : writes(reg)) lines.push_back(v & ~31u);
            EXPECT_EQ(lines, r.lines);
            // Only the operation's own register, between a DSB and the closing DSB, ISB.
            ASSERT_EQ(e.size(), r.lines.size() + 3);
            // The size check above makes these reads valid. It also leaves no room for other
            // events: two lines give two writes and three barriers, five in all.
            EXPECT_EQ(e.front(), "DSB");
            EXPECT_EQ(Events(e.end() - 2, e.end()), kEnd);
        }
    }
}

// ---- CCR: each operation changes at most its own enable bit ----

struct CcrEffect {
    const char* fn;
    // Masks of CCR bits the operation turns on and off; both are 0 for pure maintenance, which
    // must leave CCR as it was.
    uint32_t set, clear;
};

const std::vector<CcrEffect> kCcrEffects = {
    {"System_EnableIAccelerate", kIc, 0},
    {"System_DisableIAccelerate", 0, kIc},
    {"System_InvalidateIAccelerate", 0, 0},
    {"System_EnableDAccelerate", kDc, 0},
    {"System_DisableDAccelerate", 0, kDc},
    {"System_InvalidateDAccelerate", 0, 0},
    {"System_CleanDAccelerate", 0, 0},
    {"System_CleanInvalidateDAccelerate", 0, 0},
    {"System_InvalidateDAccelerate_by_Addr", 0, 0},
    {"System_CleanDAccelerate_by_Addr", 0, 0},
    {"System_CleanInvalidateDAccelerate_by_Addr", 0, 0},
};

TEST_F(Cache, EveryOperationPreservesTheOtherCcrBits) {
    scb().set_cache_geometry(1, 1);  // a short walk: the bits are the point here
    for (const CcrEffect& op : kCcrEffects) {
        // Other bits all clear, all set, and at their reset value: the first shows a bit wrongly
        // set, the second a bit wrongly cleared.
        for (uint32_t others : {0x00000000u, ~(kDc | kIc), kCcrReset}) {
            // Covers operations that find their cache already in the requested state, such as
            // EnableD's early return.
            for (uint32_t enables : {0u, kDc, kIc, kDc | kIc}) {
                const uint32_t before = others | enables;
                SCOPED_TRACE(std::string(op.fn) + " CCR before " + hex(before));
                set_ccr(before);
                // The same address and size go to every function; kSequences calls the ones
                // outside the by_Addr group without arguments.
                run(op.fn, {0x20000000, 64});
                EXPECT_EQ(scb().ccr(), (before | op.set) & ~op.clear);
            }
        }
    }
}

}  // namespace
