// The SVD's reset values and access against the virtual board's models.
//
// Reads one register per line on standard input, as check_svd.py writes them:
//   BLOCK OFFSET BYTES ACCESS RESET MASK SIDE_EFFECT
// (numbers in hexadecimal, SIDE_EFFECT 1 when reading changes the register).
// On a freshly reset board it reads each readable register through its model
// and compares the bits of MASK with RESET; it checks that a read of a
// write-only register and a write to a read-only one are refused by blocks
// that say so. RCC comes first; then every clock is switched on, so that the
// gated blocks answer. A register the board does not model is listed, not
// counted against the SVD. Prints one line per disagreement and a summary;
// exits 1 on any disagreement.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "trelvan/sim/board.h"
#include "rcc.h"

using namespace trelvan::sim;

namespace {

struct Row {
    std::string block, access;
    uint32_t offset, bytes, reset, mask;
    bool side_effect;
};

std::string hex(uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%03X", v);
    return s;
}

// The messages of the flags an operation raised.
template <class Op> std::string flags_of(Board& board, Op op) {
    size_t before = board.trace().flags().size();
    op();
    std::string out;
    const auto& f = board.trace().flags();
    for (size_t i = before; i < f.size(); ++i) out += f[i].message + "; ";
    return out;
}

}  // namespace

int main() {
    Board board;
    std::vector<Row> rows;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        Row r;
        int side = 0;
        in >> r.block >> std::hex >> r.offset >> r.bytes >> r.access >> r.reset >> r.mask >> side;
        if (!in) {
            std::fprintf(stderr, "svd_board: bad input line: %s\n", line.c_str());
            return 2;
        }
        r.side_effect = side != 0;
        rows.push_back(r);
    }
    std::stable_partition(rows.begin(), rows.end(), [](const Row& r) { return r.block == "RCC"; });

    int bad = 0, resets = 0, accesses = 0;
    std::string unmodelled;  // registers the SVD describes and the board does not model
    bool clocks_on = false;
    for (const Row& r : rows) {
        Peripheral* p = board.find(r.block);
        if (!p) {
            std::printf("%s: no such block on the board\n", r.block.c_str());
            ++bad;
            continue;
        }
        if (r.block != "RCC" && !clocks_on) {
            Rcc& rcc = *board.find<Rcc>();
            for (uint32_t enr : {Rcc::kAhbEnr, Rcc::kApb1Enr, Rcc::kApb2Enr}) rcc.write(enr, 4, 0xFFFFFFFF);
            clocks_on = true;
        }
        // The core's blocks are not register tables: they do not flag the
        // direction of an access.
        const bool table = r.block != "NVIC" && r.block != "SCB" && r.block != "SysTick";
        const char* at = r.block.c_str();
        if (r.access == "write-only") {
            std::string f = flags_of(board, [&] { p->read(r.offset, r.bytes); });
            if (table && f.find("write-only") == std::string::npos) {
                std::printf("%s+0x%03X: write-only in the SVD, but the model %s\n", at, r.offset,
                            f.empty() ? "reads it" : ("says: " + f).c_str());
                ++bad;
            }
            ++accesses;
            continue;
        }
        if (!r.side_effect && r.mask != 0) {
            uint32_t got = 0;
            std::string f = flags_of(board, [&] { got = p->read(r.offset, r.bytes); });
            if (f.find("unmodelled") != std::string::npos) {
                unmodelled += "  " + r.block + "+" + hex(r.offset);
                continue;
            }
            if (!f.empty()) {
                std::printf("%s+0x%03X: %s in the SVD, but the model refuses the read: %s\n", at, r.offset,
                            r.access.c_str(), f.c_str());
                ++bad;
            } else if ((got & r.mask) != (r.reset & r.mask)) {
                std::printf("%s+0x%03X: reset value 0x%08X in the SVD, the model reads 0x%08X (mask 0x%08X)\n", at,
                            r.offset, r.reset, got, r.mask);
                ++bad;
            }
            ++resets;
        }
        if (r.access == "read-only" && table) {
            std::string f = flags_of(board, [&] { p->write(r.offset, r.bytes, 0); });
            if (f.find("read-only") == std::string::npos) {
                std::printf("%s+0x%03X: read-only in the SVD, but the model %s\n", at, r.offset,
                            f.empty() ? "takes writes" : ("says: " + f).c_str());
                ++bad;
            }
            ++accesses;
        }
    }
    std::printf("against the board's models: %d reset values read, %d write-only/read-only registers tried, %d "
                "disagreement(s); not modelled by the board:%s\n", resets, accesses, bad,
                unmodelled.empty() ? " none" : unmodelled.c_str());
    return bad ? 1 : 0;
}
