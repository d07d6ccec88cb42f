#include "fau.h"

#include <cmath>
#include <cstddef>
#include <sstream>
#include <vector>

#include "trelvan.h"
#include "trelvan/sim/board.h"

namespace trelvan::sim {

namespace {

// ---- Datapath -------------------------------------------------------------------
// The registers x, y, z carry the 32-bit operand with kGuard extra fraction
// bits (64-bit signed); shifts are arithmetic (round towards minus infinity),
// results are rounded to nearest and saturated to 32 bits.
constexpr int kGuard = 8;
constexpr int kCircularFraction = 31 + kGuard;    // q1.31 values; angles as fraction of pi
constexpr int kHyperbolicFraction = 30 + kGuard;  // q2.30 values and angles
constexpr int kGainFraction = 40;                 // gain-compensation constants
constexpr unsigned kMaxIterations = 32;

using Wide = __int128;

struct Tables {
    std::array<int64_t, kMaxIterations> circular_angle{};      // atan(2^-i) / pi, i = 0..31
    std::vector<unsigned> hyperbolic_shift;                     // 1, 2, 3, 4, 4, 5, ... 13, 13, ...
    std::array<int64_t, kMaxIterations> hyperbolic_angle{};    // atanh(2^-shift[k])
    std::array<int64_t, 9> circular_inverse_gain{};             // 1 / K(4N), by level
    std::array<int64_t, 9> hyperbolic_inverse_gain{};           // 1 / K'(4N), by level

    Tables() {
        for (unsigned i = 0; i < kMaxIterations; ++i)
            circular_angle[i] = std::llround(std::ldexp(std::atan(std::ldexp(1.0, -int(i))) / M_PI, kCircularFraction));
        // Hyperbolic CORDIC converges only if shifts 4, 13, 40, ... (k -> 3k + 1) run twice.
        unsigned repeat = 4;
        for (unsigned i = 1; hyperbolic_shift.size() < kMaxIterations; ++i) {
            hyperbolic_shift.push_back(i);
            if (i == repeat && hyperbolic_shift.size() < kMaxIterations) {
                hyperbolic_shift.push_back(i);
                repeat = 3 * repeat + 1;
            }
        }
        for (unsigned k = 0; k < kMaxIterations; ++k)
            hyperbolic_angle[k] =
                std::llround(std::ldexp(std::atanh(std::ldexp(1.0, -int(hyperbolic_shift[k]))), kHyperbolicFraction));
        for (unsigned level = 1; level <= 8; ++level) {
            double kc = 1, kh = 1;
            for (unsigned k = 0; k < Fau::iterations(level); ++k) {
                kc *= std::sqrt(1 + std::ldexp(1.0, -2 * int(k)));
                kh *= std::sqrt(1 - std::ldexp(1.0, -2 * int(hyperbolic_shift[k])));
            }
            circular_inverse_gain[level] = std::llround(std::ldexp(1 / kc, kGainFraction));
            hyperbolic_inverse_gain[level] = std::llround(std::ldexp(1 / kh, kGainFraction));
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

int64_t widen(uint32_t v) { return int64_t(int32_t(v)) * (int64_t(1) << kGuard); }

// Drops the guard bits, rounding to nearest, and saturates to 32 bits.
uint32_t narrow_saturated(int64_t v) {
    int64_t r = (v + (int64_t(1) << (kGuard - 1))) >> kGuard;
    if (r > INT32_MAX) r = INT32_MAX;
    if (r < INT32_MIN) r = INT32_MIN;
    return uint32_t(int32_t(r));
}

// Angles as a fraction of pi wrap around: -1.0 and 1.0 are the same angle.
uint32_t narrow_wrapped(int64_t v) { return uint32_t(uint64_t((v + (int64_t(1) << (kGuard - 1))) >> kGuard)); }

int64_t scale_by_gain(int64_t v, int64_t inverse_gain) {
    Wide p = Wide(v) * inverse_gain + (Wide(1) << (kGainFraction - 1));
    return int64_t(p >> kGainFraction);
}

// One circular step: rotate (x, y) by d * atan(2^-i).
void circular_step(int64_t& x, int64_t& y, int64_t& z, unsigned i, int d) {
    int64_t xs = x >> i, ys = y >> i;
    x -= d * ys;
    y += d * xs;
    z -= d * tables().circular_angle[i];
}

void hyperbolic_step(int64_t& x, int64_t& y, int64_t& z, unsigned k, int d) {
    unsigned i = tables().hyperbolic_shift[k];
    int64_t xs = x >> i, ys = y >> i;
    x += d * ys;
    y += d * xs;
    z -= d * tables().hyperbolic_angle[k];
}

}  // namespace

Fau::Results Fau::compute(uint32_t mode, unsigned level, uint32_t xin, uint32_t yin) {
    const Tables& t = tables();
    const unsigned n = iterations(level);
    const int64_t one_pi = int64_t(1) << kCircularFraction;  // 1.0 = pi
    Results r;
    switch (mode) {
        case kModeCircularRotation: {
            // Angles beyond +-pi/2 are rotated by pi first: cos and sin change sign.
            int64_t z = widen(xin);
            bool negate = false;
            if (z >= one_pi / 2) {
                z -= one_pi;
                negate = true;
            } else if (z < -one_pi / 2) {
                z += one_pi;
                negate = true;
            }
            int64_t x = t.circular_inverse_gain[level] >> (kGainFraction - kCircularFraction), y = 0;
            for (unsigned i = 0; i < n; ++i) circular_step(x, y, z, i, z >= 0 ? 1 : -1);
            if (negate) x = -x, y = -y;
            r.result1 = narrow_saturated(x);
            r.result2 = narrow_saturated(y);
            break;
        }
        case kModeCircularVectoring: {
            // A vector with x < 0 is turned by pi first, so the iterations see x >= 0.
            int64_t x = widen(xin), y = widen(yin), z = 0;
            if (x < 0) {
                z = int32_t(yin) >= 0 ? one_pi : -one_pi;
                x = -x, y = -y;
            }
            for (unsigned i = 0; i < n; ++i) circular_step(x, y, z, i, y < 0 ? 1 : -1);
            r.result1 = narrow_saturated(scale_by_gain(x, t.circular_inverse_gain[level]));
            r.result2 = narrow_wrapped(z);
            break;
        }
        case kModeHyperbolicRotation: {
            int64_t x = t.hyperbolic_inverse_gain[level] >> (kGainFraction - kHyperbolicFraction), y = 0;
            int64_t z = widen(xin);
            for (unsigned k = 0; k < n; ++k) hyperbolic_step(x, y, z, k, z >= 0 ? 1 : -1);
            r.result1 = narrow_saturated(x);
            r.result2 = narrow_saturated(y);
            break;
        }
        case kModeHyperbolicVectoring: {
            int64_t x = widen(xin), y = widen(yin), z = 0;
            for (unsigned k = 0; k < n; ++k) hyperbolic_step(x, y, z, k, y < 0 ? 1 : -1);
            r.result1 = narrow_saturated(scale_by_gain(x, t.hyperbolic_inverse_gain[level]));
            r.result2 = narrow_saturated(z);
            break;
        }
        default: break;
    }
    return r;
}

const Register<Fau> Fau::kRegisters[] = {
    {.offset = kCtrl, .name = "CTRL", .write = &Fau::write_ctrl},
    {.offset = kStauts, .name = "STAUTS"},
    {.offset = kXDatain, .name = "X_DATAIN"},
    {.offset = kYDatain, .name = "Y_DATAIN"},
    {.offset = kResult1, .name = "RESULT1", .access = RegAccess::ReadOnly, .read = &Fau::read_result},
    {.offset = kResult2, .name = "RESULT2", .access = RegAccess::ReadOnly, .read = &Fau::read_result},
};
static_assert(Fau::kResult2 == offsetof(FAU_TypeDef, RESULT2) && Fau::kRegisterCount * 4 == sizeof(FAU_TypeDef));

Fau::Fau(Board& board) : RegisterModel(board, "FAU", FAU_BASE, 0x400, kRegisters) { reset(); }

// An operation whose time is up delivers its results to RESULT1 and RESULT2.
void Fau::settle() {
    if (s_.busy && board_.instructions() > s_.ready_after) {
        stored(kResult1) = s_.pending.result1;
        stored(kResult2) = s_.pending.result2;
        s_.busy = false;
    }
}

uint32_t Fau::read_result(uint32_t& v) {
    settle();
    if (s_.busy) flag("result read before the operation completed: previous result");
    return v;
}

void Fau::write_ctrl(uint32_t& v, uint32_t value) {
    v = value;
    if (value & kCtrlStart) start(value);
}

void Fau::start(uint32_t ctrl) {
    uint32_t mode = ctrl & kCtrlModeMask;
    if (mode == 0 || (mode & (mode - 1)) != 0) {
        std::ostringstream s;
        s << "start with mode bits 0x" << std::hex << mode << " (exactly one of bits 4:1 must be set): ignored";
        flag(s.str());
        return;
    }
    if (ctrl & ~(kCtrlStart | kCtrlModeMask | kCtrlLevelMask)) flag("start with reserved CTRL bits set");
    settle();  // an operation still running is abandoned
    unsigned level = ((ctrl & kCtrlLevelMask) >> kCtrlLevelShift) + 1;
    s_.pending = compute(mode, level, reg(kXDatain), reg(kYDatain));
    s_.busy = true;
    s_.ready_after = board_.instructions() + delay_override_.value_or(ready_delay(level));
}

}  // namespace trelvan::sim
