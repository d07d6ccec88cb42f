// The whole state of a board at an instruction boundary, as Board::save()
// takes it and Board::restore() puts it back on the same board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "trelvan/sim/board.h"

struct uc_context;

namespace trelvan::sim {

struct BoardState {
    uint64_t instructions = 0;  // position in the run

    // Host memory the state holds, apart from its eflash copy.
    size_t bytes() const;
    // Shares `other`'s eflash copy when the arrays are equal (the eflash rarely
    // changes); true when the two share one copy.
    bool share_eflash(const BoardState& other);
    bool shares_eflash_with(const BoardState& other) const { return eflash == other.eflash; }

private:
    friend class Board;
    std::shared_ptr<uc_context> cpu;
    size_t cpu_bytes = 0;
    std::vector<uint8_t> sram;
    std::shared_ptr<const std::vector<uint8_t>> eflash;
    std::vector<std::vector<uint8_t>> models;  // in the board's model order

    uint64_t stall_cycles = 0;
    uint32_t clock_hz = 0;
    double seconds_base = 0;
    uint64_t cycles_base = 0;
    std::vector<Board::Timer> timers;
    uint64_t timer_seq = 0;
    bool eflash_busy = false;
    uint64_t eflash_busy_until = 0;
    bool spin_check = false;
    uint32_t stack_limits[2] = {};  // MSPLIM, PSPLIM as the firmware set them
    uint32_t last_pc = 0;
    std::string last_fault;
    Board::CaughtFault caught_fault;
    uint32_t strex_fails_at = Board::kNoStrex;
    uint64_t console_length = 0;
    size_t trace_accesses = 0;
    uint64_t trace_flags = 0;
};

}  // namespace trelvan::sim
