// Shared by the CORDIC suite and its bench: what each family is expected to
// do, a caller for the 48 functions on the board, and the accuracy sweep.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "trelvan/sim/harness.h"

namespace cordic {

enum Family { kCosSin, kAtanSqrt, kCoshSinh, kAtanh, kSqrt, kLn, kFamilyCount };

constexpr uint32_t kFau = 0x50060400;
constexpr uint32_t kCtrl = kFau + 0x00, kStauts = kFau + 0x04, kXData = kFau + 0x08, kYData = kFau + 0x0C;
constexpr uint32_t kResult1 = kFau + 0x10, kResult2 = kFau + 0x14;

struct FamilyTraits {
    const char* name;
    uint32_t mode;                  // low byte of the control word
    std::array<unsigned, 8> nops;   // wait between the CTRL store and the first result load
    unsigned operand_stores;        // in range: X only (1) or X then Y (2)
    bool result1, result2;          // result registers the family copies out
};

extern const std::array<FamilyTraits, kFamilyCount> kFamilies;

std::string function_name(Family f, unsigned n);

// Results a call stored through its pointers (a pointer the family does not
// have reads as its fill pattern).
struct Outputs {
    uint32_t result1 = 0;
    uint32_t result2 = 0;
};

class Caller {
public:
    static constexpr uint32_t kFill = 0xA5A5A5A5;
    explicit Caller(trelvan::sim::Harness& h);

    // HAL_CORDIC_<family>_<n>(a, b, ...): a is the angle, x or arg; b is y or
    // scale (unused by the one-operand families). Throws if a guard word past
    // an output is touched.
    Outputs call(Family f, unsigned n, int32_t a, int32_t b = 0);
    uint32_t result1_address() const { return out_; }
    uint32_t result2_address() const { return out_ + 8; }

private:
    trelvan::sim::Harness& h_;
    uint32_t out_;  // result1, guard, result2, guard
};

// Largest absolute error against libm, in units of 1.0 of the result format,
// per family and level (index 0 = N 1), over a grid of `points` operands per
// family inside its convergence range.
using ErrorTable = std::array<std::array<double, 8>, kFamilyCount>;
ErrorTable measure_accuracy(Caller& caller, unsigned points);

// Aim for the largest error at level N: 2^(3 - 4N) for N <= 7, 2^-26 at N = 8.
double error_aim(unsigned n);

}  // namespace cordic
