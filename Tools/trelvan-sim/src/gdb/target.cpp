/*
 * Describes the board to GDB from one constant register table. The XML builders return the target
 * description and the memory map as strings, while the read and write functions move one register
 * between the board and the protocol's hex. A caller looks a register up by its GDB number and
 * passes the entry on; no state is kept between calls.
 */
#include "target.h"

#include <unicorn/unicorn.h>

#include <array>
#include <cstdio>

#include "packet.h"

namespace trelvan::sim::gdb {

namespace {

// The M-profile core, the single-precision FPU seen as d0-d15 (GDB shows
// s0-s31 on top of them) and the system registers.
constexpr const char* kCoreNames[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                      "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
constexpr const char* kDoubleNames[] = {"d0", "d1", "d2",  "d3",  "d4",  "d5",  "d6",  "d7",
                                        "d8", "d9", "d10", "d11", "d12", "d13", "d14", "d15"};
// The size counts 17 core entries (r0-r12, sp, lr, pc, xpsr), 17 FPU entries (d0-d15, fpscr) and 6
// system ones. Adding a register means raising it too, or t[n++] runs past the end.
const auto kRegisters = [] {
    std::array<Register, 17 + 17 + 6> t{};
    int n = 0;
    const auto& core = kCoreNames;
    for (int i = 0; i < 16; ++i)
        t[n++] = {core[i], i, 32, UC_ARM_REG_R0 + i, i == 13 ? "data_ptr" : i == 15 ? "code_ptr" : "int", "general"};
    // Unicorn numbers r0-r12 consecutively but not sp, lr and pc, so what the loop computed for
    // these three is replaced.
    t[13].uc = UC_ARM_REG_SP;
    t[14].uc = UC_ARM_REG_LR;
    t[15].uc = UC_ARM_REG_PC;
    t[n++] = {"xpsr", 25, 32, UC_ARM_REG_XPSR, "int", "general"};
    const auto& d = kDoubleNames;
    // uc names the even s register and the odd one follows it: d5 starts at s10 and ends with s11.
    for (int i = 0; i < 16; ++i) t[n++] = {d[i], 26 + i, 64, UC_ARM_REG_S0 + 2 * i, "ieee_double", "float"};
    t[n++] = {"fpscr", 42, 32, UC_ARM_REG_FPSCR, "int", "float"};
    t[n++] = {"msp", 43, 32, UC_ARM_REG_MSP, "data_ptr", "system"};
    t[n++] = {"psp", 44, 32, UC_ARM_REG_PSP, "data_ptr", "system"};
    t[n++] = {"primask", 45, 32, UC_ARM_REG_PRIMASK, "int", "system"};
    t[n++] = {"basepri", 46, 32, UC_ARM_REG_BASEPRI, "int", "system"};
    t[n++] = {"faultmask", 47, 32, UC_ARM_REG_FAULTMASK, "int", "system"};
    t[n++] = {"control", 48, 32, UC_ARM_REG_CONTROL, "int", "system"};
    return t;
}();

const char* feature_of(const Register& r) {
    if (r.regnum <= 25) return "org.gnu.gdb.arm.m-profile";
    if (r.regnum <= 42) return "org.gnu.gdb.arm.vfp";
    return "org.gnu.gdb.arm.m-system";
}

}  // namespace

std::span<const Register> registers() { return kRegisters; }

const Register* find_register(int regnum) {
    for (const auto& r : kRegisters)
        if (r.regnum == regnum) return &r;
    return nullptr;
}

std::string read_register(const Board& board, const Register& r) {
    uint64_t v = board.reg(r.uc);
    // The second s register is the upper half of the double.
    if (r.bits == 64) v |= uint64_t(board.reg(r.uc + 1)) << 32;
    return to_hex(&v, size_t(r.bits / 8));
}

bool write_register(Board& board, const Register& r, std::string_view hex) {
    std::string bytes;
    // The length must match exactly, 8 digits for a 32-bit register and 16 for a d register;
    // otherwise nothing is written.
    if (size_t(r.bits / 4) != hex.size() || !hex_to_bytes(hex, bytes)) return false;
    uint64_t v = 0;
    // The first byte is the lowest: "01000020" gives 0x20000001.
    for (size_t i = 0; i < bytes.size(); ++i) v |= uint64_t(uint8_t(bytes[i])) << (8 * i);
    // Bit 0 of a code address marks Thumb state and is not part of the PC: 0x101 is set as 0x100.
    if (r.uc == UC_ARM_REG_PC) v &= ~1ull;
    try {
        board.set_reg(r.uc, uint32_t(v));
        if (r.bits == 64) board.set_reg(r.uc + 1, uint32_t(v >> 32));
    } catch (const SimError&) {
        return false;  // a value the core cannot hold (an xPSR with an inactive IPSR)
    }
    return true;
}

std::string target_xml() {
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target>\n"
                    "<architecture>arm</architecture>\n";
    const char* open = nullptr;
    for (const auto& r : kRegisters) {
        // Registers of one feature must stay together in the table, or its element would be opened
        // twice.
        if (feature_of(r) != open) {
            if (open) x += "</feature>\n";
            open = feature_of(r);
            x += std::string("<feature name=\"") + open + "\">\n";
        }
        char line[160];
        std::snprintf(line, sizeof line, "<reg name=\"%s\" bitsize=\"%d\" regnum=\"%d\" type=\"%s\" group=\"%s\"/>\n",
                      r.name, r.bits, r.regnum, r.type, r.group);
        x += line;
    }
    return x + "</feature>\n</target>\n";
}

std::string memory_map_xml() {
    char x[1024];
    // GDB programs a flash region by erasing and writing whole blocks, here 0x200 bytes, and
    // writes a ram region directly.
    std::snprintf(x, sizeof x,
                  "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
                  "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n"
                  "<memory type=\"flash\" start=\"0x%x\" length=\"0x%x\"><property name=\"blocksize\">0x200</property>"
                  "</memory>\n"
                  "<memory type=\"ram\" start=\"0x%x\" length=\"0x%x\"/>\n"
                  "<memory type=\"ram\" start=\"0x40000000\" length=\"0x20000000\"/>\n"
                  "<memory type=\"ram\" start=\"0xe0000000\" length=\"0x100000\"/>\n"
                  "</memory-map>\n",
                  kEflashBase, kEflashSize, kSramBase, kSramSize);
    return x;
}

}  // namespace trelvan::sim::gdb
