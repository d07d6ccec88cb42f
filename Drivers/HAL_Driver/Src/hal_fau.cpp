// CORDIC math unit driver: the 48 HAL_CORDIC_ functions, generated from one
// table of families and one of variants.
#include "hal_fau.h"

#include <stdint.h>

#include "trelvan.h"

namespace {

// ---- Control word -----------------------------------------------------------
// Bit 0 starts the unit; one of bits 4:1 selects the mode; bits 10:8 hold N - 1.
constexpr uint32_t kModeCircularRotation = 0x03;
constexpr uint32_t kModeCircularVectoring = 0x05;
constexpr uint32_t kModeHyperbolicRotation = 0x09;
constexpr uint32_t kModeHyperbolicVectoring = 0x11;
constexpr uint32_t kLevelShift = 8;

// ---- Argument transforms ------------------------------------------------------
// What a family writes to X_DATAIN and Y_DATAIN, built from its first two
// parameters. `write` false: the argument is out of range and no operand is
// written (the unit still runs, on what the registers hold).
struct Operands {
    uint32_t x;
    uint32_t y;
    bool write;
};
using Transform = Operands (*)(int a, int b);

constexpr uint32_t kOneQ2_30 = 0x40000000;

constexpr Operands pass(int a, int b) { return {uint32_t(a), uint32_t(b), true}; }
// Atanh: hyperbolic vectoring of (1.0, v) in q2.30 gives atanh(v).
constexpr Operands unit_x(int a, int) { return {kOneQ2_30, uint32_t(a), true}; }
// Sqrt: with C one quarter in the argument's format, X^2 - Y^2 = 4 C a = a,
// so the unit's magnitude is sqrt(a) in that format.
constexpr Operands sqrt_pair(int arg, int scale) {
    if (uint32_t(scale) > 2u) return {0, 0, false};  // scale 0..2
    const uint32_t c = 0x20000000u >> scale;
    return {uint32_t(arg) + c, uint32_t(arg) - c, true};
}
// Ln: with C = 1.0 in the argument's format, atanh((a - 1) / (a + 1)) = ln(a) / 2.
constexpr Operands ln_pair(int arg, int scale) {
    if (uint32_t(scale) - 1u > 3u) return {0, 0, false};  // scale 1..4
    const uint32_t c = 0x80000000u >> scale;
    return {uint32_t(arg) + c, uint32_t(arg) - c, true};
}

// ---- Families and variants ------------------------------------------------------
enum FamilyId { kCosSin, kAtanSqrt, kCoshSinh, kAtanh, kSqrt, kLn };

struct Family {
    uint32_t mode;       // low byte of the control word
    bool writes_y;       // X_DATAIN is always written, Y_DATAIN only by some
    bool reads_result1;
    bool reads_result2;
    Transform transform;
    // NOPs between the CTRL store and the first result load, for N = 1..8:
    // at least the unit's time to the result at that level.
    uint8_t nops[8];
};

// In FamilyId order.
constexpr Family kFamilies[] = {
    {kModeCircularRotation, false, true, true, pass, {6, 8, 10, 12, 14, 16, 18, 20}},
    {kModeCircularVectoring, true, true, true, pass, {6, 8, 10, 12, 14, 18, 20, 22}},
    {kModeHyperbolicRotation, false, true, true, pass, {6, 8, 10, 12, 14, 18, 20, 22}},
    {kModeHyperbolicVectoring, true, false, true, unit_x, {6, 8, 10, 12, 14, 18, 20, 22}},
    {kModeHyperbolicVectoring, true, true, false, sqrt_pair, {6, 8, 10, 12, 14, 18, 18, 20}},
    {kModeHyperbolicVectoring, true, false, true, ln_pair, {6, 8, 10, 12, 14, 18, 20, 22}},
};

constexpr uint32_t control_word(FamilyId f, unsigned n) { return kFamilies[f].mode | ((n - 1u) << kLevelShift); }
static_assert(control_word(kAtanSqrt, 6) == 0x505 && control_word(kLn, 8) == 0x711);

// Exactly K NOP instructions, in one asm statement so that the compiler can
// neither drop nor spread them.
template <unsigned K>
[[gnu::always_inline]] inline void nops() {
    __asm volatile(".rept %c0\n\tnop\n\t.endr" : : "i"(K) : "memory");
}

// One call: operands, the single CTRL store, the wait, RESULT1 before RESULT2.
// The unit has no usable status, so the wait is the only synchronisation and
// nothing else may sit between the start and the first result load.
template <FamilyId F, unsigned N>
[[gnu::always_inline]] inline void cordic(int a, int b, int *result1, int *result2) {
    constexpr Family f = kFamilies[F];
    static_assert(N >= 1 && N <= 8);
    const Operands op = f.transform(a, b);
    if (op.write) {
        FAU->X_DATAIN = op.x;
        if (f.writes_y) FAU->Y_DATAIN = op.y;
    }
    FAU->CTRL = control_word(F, N);
    nops<f.nops[N - 1]>();
    if (f.reads_result1) *result1 = int(FAU->RESULT1);
    if (f.reads_result2) *result2 = int(FAU->RESULT2);
}

}  // namespace

// ---- The 48 public functions -------------------------------------------------------
// Args maps a family's parameters onto (a, b, result1, result2).
#define HAL_CORDIC_VARIANT(Family, N, Params, Args) \
    void HAL_CORDIC_##Family##_##N Params { cordic<k##Family, N> Args; }
#define HAL_CORDIC_FAMILY(Family, Params, Args)                                          \
    HAL_CORDIC_VARIANT(Family, 1, Params, Args) HAL_CORDIC_VARIANT(Family, 2, Params, Args) \
    HAL_CORDIC_VARIANT(Family, 3, Params, Args) HAL_CORDIC_VARIANT(Family, 4, Params, Args) \
    HAL_CORDIC_VARIANT(Family, 5, Params, Args) HAL_CORDIC_VARIANT(Family, 6, Params, Args) \
    HAL_CORDIC_VARIANT(Family, 7, Params, Args) HAL_CORDIC_VARIANT(Family, 8, Params, Args)

extern "C" {
HAL_CORDIC_FAMILY(CosSin, (int angle_para, int *cos_data, int *sin_data), (angle_para, 0, cos_data, sin_data))
HAL_CORDIC_FAMILY(AtanSqrt, (int x, int y, int *sqrt_data, int *atan_data), (x, y, sqrt_data, atan_data))
HAL_CORDIC_FAMILY(CoshSinh, (int angle_para, int *cosh_data, int *sinh_data), (angle_para, 0, cosh_data, sinh_data))
HAL_CORDIC_FAMILY(Atanh, (int angle_para, int *atanh_value), (angle_para, 0, nullptr, atanh_value))
HAL_CORDIC_FAMILY(Sqrt, (int arg, int scale, int *sqrt_value), (arg, scale, sqrt_value, nullptr))
HAL_CORDIC_FAMILY(Ln, (int arg, int scale, int *ln_value), (arg, scale, nullptr, ln_value))
}
