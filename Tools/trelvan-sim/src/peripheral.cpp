// The parts of the model bases that need the board's error type.
#include "trelvan/sim/peripheral.h"

#include "board_internal.h"

namespace trelvan::sim {

void Peripheral::check_state_size(size_t got, size_t want) const {
    if (got != want)
        throw SimError(name_ + ": saved state of " + std::to_string(got) + " bytes, " + std::to_string(want) +
                       " expected");
}

std::string offset_text(uint32_t offset) { return "+" + detail::hex(offset); }

void bad_register_table(uint32_t offset) {
    throw SimError("register table row at " + offset_text(offset) +
                   " is unaligned, outside its block or given twice");
}

}  // namespace trelvan::sim
