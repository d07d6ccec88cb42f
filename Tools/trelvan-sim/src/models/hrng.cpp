#include "hrng.h"

#include <cstddef>

#include "rcc.h"
#include "trelvan.h"
#include "trelvan/sim/board.h"

namespace trelvan::sim {

const Register<Hrng> Hrng::kRegisters[] = {
    {.offset = kCtrl, .name = "CTRL"},
    {.offset = kLfsr, .name = "LFSR", .access = RegAccess::ReadOnly, .read = &Hrng::read_lfsr},
};
static_assert(Hrng::kLfsr == offsetof(HRNG_TypeDef, LFSR) && Hrng::kSize == sizeof(HRNG_TypeDef));
static_assert(Hrng::kClockBit == RCC_AHBENR_HRNG);

Hrng::Hrng(Board& board) : RegisterModel(board, "HRNG", HRNG_BASE, kSize, kRegisters) {
    reset();
    s_.generator = board_.config().seed;
}

// The noise source is not part of the chip's reset: the sequence goes on, so
// that a reset does not repeat the values drawn before it.
void Hrng::reset() {
    uint64_t generator = s_.generator;
    RegisterModel::reset();
    s_.generator = generator;
}

uint32_t Hrng::next(uint64_t& state) {
    // splitmix64: every seed, zero included, gives a full-period sequence.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return uint32_t((z ^ (z >> 31)) >> 32);
}

void Hrng::script(const std::vector<uint32_t>& values) {
    if (s_.script_count + values.size() > kScript)
        throw SimError("HRNG script holds at most " + std::to_string(kScript) + " values");
    for (uint32_t v : values) s_.script[(s_.script_head + s_.script_count++) % kScript] = v;
}

const char* Hrng::refuses(const Register<Hrng>&, bool) const {
    return rcc_of(board_).ahb_clock(kClockBit) ? nullptr : "the generator clock is off (AHBENR bit 26)";
}

uint32_t Hrng::read_lfsr(uint32_t&) {
    if (!(reg(kCtrl) & kEnable)) {
        flag("LFSR read while the generator is disabled");
        return s_.last;
    }
    if (s_.script_count) {
        s_.last = s_.script[s_.script_head];
        s_.script_head = (s_.script_head + 1) % kScript;
        --s_.script_count;
    } else {
        s_.last = next(s_.generator);
    }
    ++s_.reads;
    return s_.last;
}

}  // namespace trelvan::sim
