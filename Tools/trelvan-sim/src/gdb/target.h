// What GDB is told about the board: the registers (target description) and
// the memory map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trelvan/sim/board.h"

namespace trelvan::sim::gdb {

struct Register {
    const char* name;
    int regnum;  // GDB's number; the 'g' packet holds the registers in this order
    int bits;
    int uc;  // libunicorn register; for the 64-bit d registers the first s register
    const char* type;
    const char* group;
};

std::span<const Register> registers();
const Register* find_register(int regnum);
// Little-endian hex, as the protocol carries it.
std::string read_register(const Board& board, const Register& r);
bool write_register(Board& board, const Register& r, std::string_view hex);

std::string target_xml();
std::string memory_map_xml();

}  // namespace trelvan::sim::gdb
