/*
 * Runs the firmware's CORDIC functions on the simulated board and measures how far their
 * fixed-point results lie from libm. A family's table row supplies its function name, and the
 * caller passes the operands with pointers into a small guarded buffer, then hands back the raw
 * result words. The sweep rounds each operand to fixed point, makes the call, and computes the
 * reference from the rounded operand, so operand rounding is not charged to the function. The
 * worst error is kept per family and level.
 */
#include "cordic_support.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace cordic {

using trelvan::sim::SimError;

// Rows are indexed by Family, so their order must match the enum. Waits are indexed by n - 1:
// AtanSqrt at N=6 waits nops[5] = 18.
const std::array<FamilyTraits, kFamilyCount> kFamilies = {{
    {"CosSin", 0x03, {6, 8, 10, 12, 14, 16, 18, 20}, 1, true, true},
    {"AtanSqrt", 0x05, {6, 8, 10, 12, 14, 18, 20, 22}, 2, true, true},
    {"CoshSinh", 0x09, {6, 8, 10, 12, 14, 18, 20, 22}, 1, true, true},
    {"Atanh", 0x11, {6, 8, 10, 12, 14, 18, 20, 22}, 2, false, true},
    {"Sqrt", 0x11, {6, 8, 10, 12, 14, 18, 18, 20}, 2, true, false},
    {"Ln", 0x11, {6, 8, 10, 12, 14, 18, 20, 22}, 2, false, true},
}};

// kSqrt with n = 3 gives HAL_CORDIC_Sqrt_3, which must match the symbol in the image.
std::string function_name(Family f, unsigned n) {
    return std::string("HAL_CORDIC_") + kFamilies[f].name + "_" + std::to_string(n);
}

// One buffer serves all calls, and the harness is held by reference, so it must outlive the
// Caller.
Caller::Caller(trelvan::sim::Harness& h) : h_(h), out_(h.alloc(16, 4)) {}

Outputs Caller::call(Family f, unsigned n, int32_t a, int32_t b) {
    // Refilling before each call keeps an earlier call's results from passing as new ones and
    // rearms both guard words.
    for (uint32_t i = 0; i < 4; ++i) h_.write32(out_ + 4 * i, kFill);
    const uint32_t p1 = result1_address(), p2 = result2_address();
    const std::string fn = function_name(f, n);
    switch (f) {
        case kCosSin:
        case kCoshSinh: h_.call(fn, {uint32_t(a), p1, p2}); break;
        case kAtanSqrt: h_.call(fn, {uint32_t(a), uint32_t(b), p1, p2}); break;
        // Atanh and Ln deliver their value in result2, so they get p2 as their only pointer and
        // result1 reads back as kFill.
        case kAtanh: h_.call(fn, {uint32_t(a), p2}); break;
        case kSqrt: h_.call(fn, {uint32_t(a), uint32_t(b), p1}); break;
        case kLn: h_.call(fn, {uint32_t(a), uint32_t(b), p2}); break;
        default: throw SimError("no such family");
    }
    if (h_.read32(out_ + 4) != kFill || h_.read32(out_ + 12) != kFill)
        throw SimError(fn + " wrote past an output");
    return {h_.read32(p1), h_.read32(p2)};
}

// The cast to int keeps the exponent signed: N=2 gives 3 - 8 = -5, an aim of 0.03125.
double error_aim(unsigned n) { return n <= 7 ? std::ldexp(1.0, 3 - 4 * int(n)) : std::ldexp(1.0, -26); }

namespace {

// Clamping comes before the cast because converting an out-of-range double is undefined. With 31
// fraction bits, 1.0 scales to 2147483648 and becomes 2147483647.
int32_t to_fixed(double v, int fraction_bits) {
    double s = std::round(std::ldexp(v, fraction_bits));
    return int32_t(std::clamp(s, -2147483648.0, 2147483647.0));
}
// The cast to int32_t restores the sign: 0xC0000000 with 31 fraction bits is -0.5.
double from_fixed(uint32_t v, int fraction_bits) { return std::ldexp(double(int32_t(v)), -fraction_bits); }
// Angles as a fraction of pi: -1.0 and 1.0 are one angle.
double angle_difference(double a, double b) {
    // For 0.999 and -0.999, d is 1.998; taking off one full turn of 2 leaves -0.002.
    double d = a - b;
    return d - 2 * std::round(d / 2);
}

// `points` values from lo to hi, both included.
std::vector<double> grid(double lo, double hi, unsigned points) {
    // Needs at least two points, as the step divides by points - 1.
    std::vector<double> g;
    for (unsigned k = 0; k < points; ++k) g.push_back(lo + (hi - lo) * k / (points - 1));
    return g;
}

// Convergence range of the hyperbolic modes: |atanh| <= 1.118.
constexpr double kHyperbolicAngle = 1.118;
// About 0.807; the Sqrt and Ln limits below derive from it.
const double kHyperbolicRatio = std::tanh(kHyperbolicAngle);

}  // namespace

ErrorTable measure_accuracy(Caller& c, unsigned points) {
    ErrorTable worst{};
    for (unsigned n = 1; n <= 8; ++n) {
        auto note = [&](Family f, double err) { worst[f][n - 1] = std::max(worst[f][n - 1], std::fabs(err)); };

        // The grid ends one step below 1.0, the largest value q1.31 holds.
        for (double t : grid(-1.0, 1.0 - std::ldexp(1.0, -31), points)) {
            int32_t a = to_fixed(t, 31);
            Outputs o = c.call(kCosSin, n, a);
            double th = from_fixed(a, 31) * M_PI;
            note(kCosSin, from_fixed(o.result1, 31) - std::cos(th));
            note(kCosSin, from_fixed(o.result2, 31) - std::sin(th));
        }

        // Magnitudes below 1 (q1.31 holds them) and not so small that the
        // operands' own rounding decides the angle.
        unsigned rings = std::max(2u, unsigned(std::sqrt(double(points))) / 2);
        // 1024 points give 16 rings of 64 angles.
        for (double r : grid(0.125, 0.99, rings)) {
            for (double phi : grid(-M_PI, M_PI, std::max(2u, points / rings))) {
                int32_t x = to_fixed(r * std::cos(phi), 31), y = to_fixed(r * std::sin(phi), 31);
                Outputs o = c.call(kAtanSqrt, n, x, y);
                double xq = from_fixed(x, 31), yq = from_fixed(y, 31);
                note(kAtanSqrt, from_fixed(o.result1, 31) - std::hypot(xq, yq));
                note(kAtanSqrt, angle_difference(from_fixed(o.result2, 31), std::atan2(yq, xq) / M_PI));
            }
        }

        // cosh reaches about 1.69 here, hence 30 fraction bits instead of 31.
        for (double t : grid(-kHyperbolicAngle, kHyperbolicAngle, points)) {
            int32_t a = to_fixed(t, 30);
            Outputs o = c.call(kCoshSinh, n, a);
            double th = from_fixed(a, 30);
            note(kCoshSinh, from_fixed(o.result1, 30) - std::cosh(th));
            note(kCoshSinh, from_fixed(o.result2, 30) - std::sinh(th));
        }

        for (double v : grid(-kHyperbolicRatio, kHyperbolicRatio, points)) {
            int32_t a = to_fixed(v, 30);
            Outputs o = c.call(kAtanh, n, a);
            note(kAtanh, from_fixed(o.result2, 30) - std::atanh(from_fixed(a, 30)));
        }

        // Sqrt converges while |(a - 1/4) / (a + 1/4)| <= tanh(1.118), Ln while
        // |(a - 1) / (a + 1)| <= tanh(1.118); each scale also bounds a.
        const double sqrt_lo = 0.25 * (1 - kHyperbolicRatio) / (1 + kHyperbolicRatio);
        // The limits come to about 0.027 and 2.34.
        const double sqrt_hi = 0.25 * (1 + kHyperbolicRatio) / (1 - kHyperbolicRatio);
        for (int scale = 0; scale <= 2; ++scale) {
            const int fb = 31 - scale;
            // Keeps a + 1/4 within the format: the limit is about 0.75 at scale 0 and 1.75 at
            // scale 1, while at scale 2 convergence decides.
            const double hi = std::min(sqrt_hi, std::ldexp(1.0, scale) - 0.25 - std::ldexp(1.0, -fb));
            for (double v : grid(sqrt_lo, hi, points / 3)) {
                int32_t a = to_fixed(v, fb);
                Outputs o = c.call(kSqrt, n, a, scale);
                note(kSqrt, from_fixed(o.result1, fb) - std::sqrt(from_fixed(a, fb)));
            }
        }
        const double ln_lo = (1 - kHyperbolicRatio) / (1 + kHyperbolicRatio);
        const double ln_hi = (1 + kHyperbolicRatio) / (1 - kHyperbolicRatio);
        // Scale 0 would leave no room for a + 1 below 2^scale. Scales 1 to 3 stop near 1, 3 and 7;
        // scale 4 reaches the convergence limit, about 9.36.
        for (int scale = 1; scale <= 4; ++scale) {
            const int fb = 31 - scale;
            const double hi = std::min(ln_hi, std::ldexp(1.0, scale) - 1 - std::ldexp(1.0, -fb));
            for (double v : grid(ln_lo, hi, points / 4)) {
                int32_t a = to_fixed(v, fb);
                Outputs o = c.call(kLn, n, a, scale);
                // The function returns half the logarithm, since atanh((a - 1) / (a + 1)) = ln(a)
                // / 2, with 30 fraction bits at every scale.
                note(kLn, from_fixed(o.result2, 30) - 0.5 * std::log(from_fixed(a, fb)));
            }
        }
    }
    return worst;
}

}  // namespace cordic
