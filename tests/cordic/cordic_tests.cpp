// The 48 CORDIC functions on the virtual board: register traffic, the NOP
// wait, the Sqrt/Ln/Atanh operand transforms, out-of-range scales, stale
// results, and the unit model's accuracy against libm.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <sstream>

#include "cordic_support.h"
#include "fau.h"
#include "trelvan/sim/board.h"
#include "trelvan/sim/harness.h"

namespace {

using namespace cordic;
using trelvan::sim::Access;
using trelvan::sim::Board;
using trelvan::sim::Fau;
using trelvan::sim::Harness;

const char* const kImage = TRELVAN_FW_DIR "/tests/firmware/cordic_test/cordic_test.elf";
constexpr uint16_t kNop = 0xBF00;

// The level n runs from 1 to 8, so tables that hold one entry per level are indexed with n - 1.
struct Variant {
    Family family;
    unsigned n;
};

std::vector<Variant> all_variants() {
    std::vector<Variant> v;
    for (int f = 0; f < kFamilyCount; ++f)
        for (unsigned n = 1; n <= 8; ++n) v.push_back({Family(f), n});
    return v;
}

// GoogleTest finds this overload by argument type and prints a failing parameter as the firmware
// function's name instead of raw bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << function_name(v.family, v.n); }

std::string variant_name(const testing::TestParamInfo<Variant>& p) {
    return std::string(kFamilies[p.param.family].name) + "_" + std::to_string(p.param.n);
}

// The level goes in as n - 1 from bit 8 upwards: n = 1 adds nothing to the family's mode bits, n =
// 8 adds 0x700.
uint32_t control_word(Variant v) { return kFamilies[v.family].mode | ((v.n - 1) << 8); }

class CordicTest : public testing::Test {
protected:
    // Members are initialised in the order of declaration, and both the caller and the unit
    // reference are built from the harness, so h has to stay first.
    Harness h{kImage};
    Caller c{h};
    Fau& fau = *h.board().find<Fau>();

    std::vector<Access> fau_accesses() { return h.trace().in_range(kFau, kFau + 0x400); }
};

// ---- Register traffic and the wait of every function -------------------------------

class EveryFunction : public CordicTest, public testing::WithParamInterface<Variant> {};

// Operands each family is called with here, and the writes the call must make.
struct Expected {
    // The meaning of b depends on the family: the second coordinate for kAtanSqrt, the scale for
    // kSqrt and kLn, and 0 for the families that take a single operand.
    int32_t a, b;
    std::vector<std::pair<uint32_t, uint32_t>> writes;  // (register, value) before the start
};

// The expected writes are spelled out as raw bits. For kSqrt, 0x40000000 at scale 1 gives
// 0x40000000 plus and minus 0x10000000, so 0x50000000 goes to X and 0x30000000 to Y. For kLn,
// 0x30000000 at scale 2 uses 0x20000000 and gives 0x50000000 and 0x10000000. kAtanh puts the
// constant 0x40000000 in X and its argument in Y.
Expected expected_operands(Family f) {
    switch (f) {
        case kCosSin: return {0x12345678, 0, {{kXData, 0x12345678}}};
        case kAtanSqrt: return {0x30000000, -0x20000000, {{kXData, 0x30000000}, {kYData, 0xE0000000}}};
        case kCoshSinh: return {-0x31234567, 0, {{kXData, 0xCEDCBA99}}};
        case kAtanh: return {0x2000000F, 0, {{kXData, 0x40000000}, {kYData, 0x2000000F}}};
        case kSqrt: return {0x40000000, 1, {{kXData, 0x50000000}, {kYData, 0x30000000}}};
        case kLn: return {0x30000000, 2, {{kXData, 0x50000000}, {kYData, 0x10000000}}};
        default: return {};
    }
}

TEST_P(EveryFunction, WritesOperandsThenControlOnceThenWaitsItsNopsThenReadsResults) {
    const Variant v = GetParam();
    const FamilyTraits& fam = kFamilies[v.family];
    const Expected e = expected_operands(v.family);
    // Leave different values in both operand registers first.
    c.call(kAtanSqrt, 1, 0x0BAD0BAD, 0x0BADBEEF);

    const auto fn = h.image().find(function_name(v.family, v.n));
    ASSERT_TRUE(fn);
    // Cleared after the priming call, so that the access count below covers the tested call alone.
    h.trace().clear();
    // Bit 0 of a Thumb function symbol marks the instruction set and is not part of the address,
    // so it is masked off at both ends of the recorded range.
    h.board().record_instructions(fn->value & ~1u, (fn->value & ~1u) + fn->size);
    const uint64_t before = h.board().instructions();
    Outputs out = c.call(v.family, v.n, e.a, e.b);
    h.board().stop_recording();

    // The whole conversation with the unit, in order.
    std::vector<Access> acc = fau_accesses();
    // The operand writes come first and the control word last, because the control write starts
    // the unit on whatever the operand registers hold at that moment.
    std::vector<std::pair<uint32_t, uint32_t>> want_writes = e.writes;
    want_writes.push_back({kCtrl, control_word(v)});
    std::vector<uint32_t> want_reads;
    if (fam.result1) want_reads.push_back(kResult1);
    if (fam.result2) want_reads.push_back(kResult2);
    // An exact count rules out extra traffic, such as a second start or a polling read, and makes
    // the indexing below valid.
    ASSERT_EQ(acc.size(), want_writes.size() + want_reads.size());
    for (size_t i = 0; i < want_writes.size(); ++i) {
        EXPECT_TRUE(acc[i].write) << "access " << i;
        EXPECT_EQ(acc[i].addr, want_writes[i].first) << "access " << i;
        EXPECT_EQ(acc[i].value, want_writes[i].second) << "access " << i;
    }
    for (size_t i = 0; i < want_reads.size(); ++i) {
        const Access& a = acc[want_writes.size() + i];
        EXPECT_FALSE(a.write);
        EXPECT_EQ(a.addr, want_reads[i]);
        // The value read is what the caller receives.
        EXPECT_EQ(a.addr == kResult1 ? out.result1 : out.result2, a.value);
    }
    // A family without this result must leave the caller's slot alone, so the fill pattern has to
    // survive the call.
    if (!fam.result1) {
        EXPECT_EQ(out.result1, Caller::kFill);
    }
    if (!fam.result2) {
        EXPECT_EQ(out.result2, Caller::kFill);
    }

    // Between the CTRL store and the first result load: exactly the NOPs.
    const Access& ctrl = acc[want_writes.size() - 1];
    const Access& first_read = acc[want_writes.size()];
    const auto& executed = h.board().executed();
    // Instruction numbers start at before + 1, hence the extra - 1 to get an index into the
    // record. With before = 100, a store numbered 105 has index 4 and a load numbered 112 has
    // index 11, which leaves 11 - 4 - 1 = 6 instructions between them.
    const size_t store_at = ctrl.instruction - before - 1, load_at = first_read.instruction - before - 1;
    ASSERT_LT(load_at, executed.size());
    // The index is right as long as the record starts with the call's first instruction and has no
    // gaps. Comparing the program counters proves that before the NOPs are counted.
    ASSERT_EQ(executed[store_at], ctrl.pc) << "instruction record and trace disagree";
    ASSERT_EQ(executed[load_at], first_read.pc);
    EXPECT_EQ(load_at - store_at - 1, fam.nops[v.n - 1]);
    for (size_t i = store_at + 1; i < load_at; ++i)
        EXPECT_EQ(h.board().halfword(executed[i]), kNop) << "instruction at 0x" << std::hex << executed[i];
    EXPECT_FALSE(h.trace().has_flag("FAU"));
}

// A unit one instruction slower than the wait: the first result load returns
// the previous result. With the unit as fast as the wait: the new one.
TEST_P(EveryFunction, ResultIsStaleWhenTheUnitNeedsLongerThanTheWait) {
    const Variant v = GetParam();
    const FamilyTraits& fam = kFamilies[v.family];
    const unsigned nops = fam.nops[v.n - 1];
    // The two operand pairs must lead to different first results, otherwise a stale value could
    // not be told from a new one.
    struct Pair { int32_t a, b; } first, second;
    switch (v.family) {
        case kCosSin: first = {0, 0}, second = {0x20000000, 0}; break;
        case kAtanSqrt: first = {0x40000000, 0}, second = {0x10000000, 0x30000000}; break;
        case kCoshSinh: first = {0, 0}, second = {0x30000000, 0}; break;
        case kAtanh: first = {0x08000000, 0}, second = {-0x28000000, 0}; break;
        case kSqrt: first = {0x10000000, 0}, second = {0x50000000, 1}; break;
        case kLn: first = {0x30000000, 2}, second = {0x0C000000, 1}; break;
        default: FAIL();
    }
    // The first load after the wait is the one that can come too early. It reads result 1 where
    // the family has one, and result 2 otherwise.
    auto first_result = [&](const Outputs& o) { return fam.result1 ? o.result1 : o.result2; };
    const Outputs earlier = c.call(v.family, v.n, first.a, first.b);

    // The load is instruction nops + 1 after the start. A delay of nops + 1 is just too long for
    // it, while a delay of nops, set further down, is just met.
    fau.set_ready_delay(nops + 1);
    h.trace().clear();
    const Outputs stale = c.call(v.family, v.n, second.a, second.b);
    EXPECT_TRUE(h.trace().has_flag("FAU"));
    EXPECT_EQ(first_result(stale), first_result(earlier));

    fau.set_ready_delay(nops);
    h.trace().clear();
    const Outputs fresh = c.call(v.family, v.n, second.a, second.b);
    EXPECT_FALSE(h.trace().has_flag("FAU"));
    EXPECT_NE(first_result(fresh), first_result(earlier));
}

INSTANTIATE_TEST_SUITE_P(All48, EveryFunction, testing::ValuesIn(all_variants()), variant_name);

// ---- Sqrt and Ln operand pairs -------------------------------------------------------

struct TransformCase {
    const char* name;
    Family family;
    int32_t arg, scale;
    uint32_t x, y;
};

// The constant halves with each step of the scale. For kSqrt it is 0x20000000, 0x10000000 and
// 0x08000000 at scales 0 to 2; for kLn it runs from 0x40000000 at scale 1 to 0x08000000 at scale
// 4. Sums and differences are 32-bit patterns: 0x20000000 - 0x40000000 appears as 0xE0000000, and
// 0x7FFFFFFF + 0x20000000 as 0x9FFFFFFF.
const TransformCase kTransforms[] = {
    {"sqrt_scale0_quarter", kSqrt, 0x20000000, 0, 0x40000000, 0x00000000},
    {"sqrt_scale1_half", kSqrt, 0x40000000, 1, 0x50000000, 0x30000000},
    {"sqrt_scale2_one", kSqrt, 0x20000000, 2, 0x28000000, 0x18000000},
    {"sqrt_sum_wraps", kSqrt, 0x7FFFFFFF, 0, 0x9FFFFFFF, 0x5FFFFFFF},
    {"ln_scale2_one", kLn, 0x20000000, 2, 0x40000000, 0x00000000},
    {"ln_scale1_half", kLn, 0x20000000, 1, 0x60000000, 0xE0000000},
    {"ln_scale3_one", kLn, 0x10000000, 3, 0x20000000, 0x00000000},
    {"ln_scale4_two", kLn, 0x10000000, 4, 0x18000000, 0x08000000},
};

TEST_F(CordicTest, SqrtAndLnWriteArgPlusAndMinusTheirConstant) {
    for (const auto& t : kTransforms) {
        for (unsigned n = 1; n <= 8; ++n) {
            SCOPED_TRACE(std::string(t.name) + " N=" + std::to_string(n));
            h.trace().clear();
            c.call(t.family, n, t.arg, t.scale);
            auto x = h.trace().writes_to(kXData), y = h.trace().writes_to(kYData);
            // A single write per operand register is required, and the assertion also protects the
            // [0] accesses below.
            ASSERT_EQ(x.size(), 1u);
            ASSERT_EQ(y.size(), 1u);
            EXPECT_EQ(x[0].value, t.x);
            EXPECT_EQ(y[0].value, t.y);
        }
    }
}

// Out of range: no operand is written, the unit still runs (on the operands
// an earlier call left) and its result is copied out.
TEST_F(CordicTest, ScaleOutOfRangeWritesNoOperandButStillStartsAndCopies) {
    struct Case { Family family; int32_t good_arg, good_scale, bad_scale; };
    const Case cases[] = {
        {kSqrt, 0x20000000, 0, 3}, {kSqrt, 0x20000000, 0, -1},
        {kLn, 0x30000000, 2, 0}, {kLn, 0x30000000, 2, 5},
        // The extremes of int: no wrap of the range test lets one through.
        {kSqrt, 0x20000000, 0, INT32_MIN}, {kSqrt, 0x20000000, 0, INT32_MAX},
        {kLn, 0x30000000, 2, INT32_MIN}, {kLn, 0x30000000, 2, INT32_MAX},
    };
    for (const auto& k : cases) {
        for (unsigned n = 1; n <= 8; ++n) {
            SCOPED_TRACE(function_name(k.family, n) + " scale " + std::to_string(k.bad_scale));
            // This valid call loads the operand registers and records their result. The rejected
            // call then runs at the same level on the same operands and must repeat it exactly.
            const Outputs earlier = c.call(k.family, n, k.good_arg, k.good_scale);
            h.trace().clear();
            // The argument differs from good_arg, so if it reached the operand registers the write
            // checks would show it.
            const Outputs out = c.call(k.family, n, 0x01234567, k.bad_scale);
            EXPECT_TRUE(h.trace().writes_to(kXData).empty());
            EXPECT_TRUE(h.trace().writes_to(kYData).empty());
            ASSERT_EQ(h.trace().writes_to(kCtrl).size(), 1u);
            EXPECT_EQ(h.trace().writes_to(kCtrl)[0].value, kFamilies[k.family].mode | ((n - 1) << 8));
            // kSqrt hands back its value in result 1 and kLn in result 2.
            if (k.family == kSqrt) {
                EXPECT_EQ(out.result1, earlier.result1);
            } else {
                EXPECT_EQ(out.result2, earlier.result2);
            }
        }
    }
}

// ---- The unit model on its own --------------------------------------------------------

class FauModel : public testing::Test {
protected:
    // No image is loaded here. The tests call the model's read and write directly with register
    // offsets, so no instructions run between two accesses.
    Board board;
    Fau& fau = *board.find<Fau>();
};

TEST_F(FauModel, OperandsAndStatusReadAsWrittenAndKeepTheirValues) {
    fau.write(0x04, 4, 0xC0FFEE01);
    fau.write(0x08, 4, 0x11111111);
    fau.write(0x0C, 4, 0x22222222);
    // The control write comes last, so the reads after it also show that starting the unit leaves
    // the operands unchanged.
    fau.write(0x00, 4, 0x03);
    EXPECT_EQ(fau.read(0x04, 4), 0xC0FFEE01u);
    EXPECT_EQ(fau.read(0x08, 4), 0x11111111u);
    EXPECT_EQ(fau.read(0x0C, 4), 0x22222222u);
    EXPECT_EQ(fau.read(0x00, 4), 0x03u);
}

TEST_F(FauModel, NarrowOrUnalignedAccessesAreIgnoredAndFlagged) {
    fau.write(0x08, 4, 0x11111111);
    struct Case { uint32_t offset; unsigned size; };
    // One misaligned word, one aligned halfword and one byte. Each case makes a write and a read,
    // which accounts for the two flags expected after the trace was cleared.
    for (Case k : {Case{0x09, 4}, Case{0x08, 2}, Case{0x0A, 1}}) {
        board.trace().clear();
        fau.write(k.offset, k.size, 0xFFFFFFFF);
        EXPECT_EQ(fau.read(k.offset, k.size), 0u) << k.offset << " size " << k.size;
        EXPECT_EQ(board.trace().flags().size(), 2u) << k.offset << " size " << k.size;
    }
    EXPECT_EQ(fau.read(0x08, 4), 0x11111111u);
}

TEST_F(FauModel, ResultBeforeTheDelayIsThePreviousOneAndIsFlagged) {
    fau.write(0x08, 4, 0x20000000);
    fau.write(0x00, 4, 0x03);  // the board does not run: no instruction time passes
    // Nothing was computed on this board before, so the previous result is still 0.
    EXPECT_EQ(fau.read(0x10, 4), 0u);
    EXPECT_TRUE(board.trace().has_flag("FAU"));
}

TEST_F(FauModel, StartWithoutExactlyOneModeBitIsIgnoredAndFlagged) {
    // Bit 0 is the start bit. These values carry no mode bit, two mode bits and four mode bits,
    // whereas 0x03 in the tests above carries one.
    for (uint32_t ctrl : {0x01u, 0x07u, 0x1Fu}) {
        board.trace().clear();
        fau.write(0x08, 4, 0x20000000);
        fau.write(0x00, 4, ctrl);
        EXPECT_TRUE(board.trace().has_flag("FAU")) << ctrl;
        // Nothing started: reading at once is not an early read.
        board.trace().clear();
        EXPECT_EQ(fau.read(0x10, 4), 0u) << ctrl;
        EXPECT_FALSE(board.trace().has_flag("FAU")) << ctrl;
    }
}

// Edges of the formats: saturation instead of wrap-around, angles that wrap.
TEST(FauCompute, SaturatesMagnitudesAndWrapsAngles) {
    struct Case { const char* name; uint32_t mode; uint32_t x, y; uint32_t r1, r2; int r2_tolerance; };
    const Case cases[] = {
        // cos 0 = 1.0 does not fit q1.31: saturates to the largest value.
        {"cos0", Fau::kModeCircularRotation, 0, 0, 0x7FFFFFFF, 0, 4},
        // cos(-pi) = -1.0 fits exactly (up to the iterations' rounding).
        {"cos_minus_pi", Fau::kModeCircularRotation, 0x80000000, 0, 0x80000000, 0, 4},
        // |(1, 1)| = sqrt 2 saturates; atan2 = pi / 4 = 0.25.
        {"magnitude_sqrt2", Fau::kModeCircularVectoring, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x20000000, 4},
        // atan2(0, -1) = pi, which is -1.0 as a fraction of pi.
        {"atan2_pi", Fau::kModeCircularVectoring, 0xC0000000, 0, 0x40000000, 0x80000000, 4},
        {"atan2_minus_half_pi", Fau::kModeCircularVectoring, 0, 0xC0000000, 0x40000000, 0xC0000000, 4},
    };
    for (const auto& k : cases) {
        Fau::Results r = Fau::compute(k.mode, 8, k.x, k.y);
        // The signed values are compared as doubles, so a magnitude that wrapped from 0x7FFFFFFF
        // to 0x80000000 would be almost 2^32 away and fail.
        EXPECT_NEAR(double(int32_t(r.result1)), double(int32_t(k.r1)), 4) << k.name;
        // The difference is taken modulo 2^32 and then read as signed, which measures the distance
        // around the circle. An angle of 0x7FFFFFFF is thus one step from 0x80000000, as pi and
        // -pi are the same direction.
        EXPECT_LE(std::abs(int32_t(r.result2 - k.r2)), k.r2_tolerance) << k.name << " " << std::hex << r.result2;
    }
}

// ---- Accuracy against libm -------------------------------------------------------------

TEST_F(CordicTest, LargestErrorPerFamilyAndLevelMeetsTheAim) {
    // The table is indexed by family and n - 1. Failures print errors as powers of two, so the
    // distance from the aim can be read in bits.
    const ErrorTable worst = measure_accuracy(c, 512);
    for (int f = 0; f < kFamilyCount; ++f)
        for (unsigned n = 1; n <= 8; ++n)
            EXPECT_LE(worst[f][n - 1], error_aim(n))
                << kFamilies[f].name << " N=" << n << ": 2^" << std::log2(worst[f][n - 1]) << " against 2^"
                << std::log2(error_aim(n));
}

}  // namespace
