// Constants and helpers shared by the board's own source files.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "trelvan/sim/board.h"

namespace trelvan::sim::detail {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kExcReturnMin = 0xFF000000;
constexpr uint32_t kXpsrThumb = 1u << 24;
constexpr uint32_t kXpsrRealigned = 1u << 9;
constexpr uint32_t kControlFpca = 1u << 2;
constexpr uint32_t kControlSpsel = 1u << 1;
// Run the loop at least this often so that the limits are checked.
constexpr uint64_t kHeartbeatCycles = 1u << 20;

// unicorn interrupt numbers on M-profile
constexpr uint32_t kIntrUdef = 1, kIntrSvc = 2, kIntrBkpt = 7, kIntrExcExit = 8;

inline std::string hex(uint32_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << v;
    return s.str();
}

inline void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw SimError(std::string(what) + ": " + uc_strerror(err));
}

}  // namespace trelvan::sim::detail
