// Glitches, the fault model of clock and voltage glitching: one bit flipped in
// SRAM, eflash or a core register, or one instruction skipped, at a cycle or
// at the Nth execution of an address. A glitch campaign runs an image once
// and glitches every instruction a function executes, each from the state
// saved there, and sorts the outcomes.
//
// The text form (`run --inject`, the campaign's command lines):
//   cycle=C,WHAT   or   pc=ADDR[,count=N],WHAT
//   WHAT: skip | flip=REG:BIT (r0-r12, sp, lr, pc) | flip=sram:ADDR:BIT | flip=eflash:ADDR:BIT
// At a cycle: at the first instruction boundary at or past it (after an
// exception entry there); at a PC: before its Nth execution (from 1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trelvan/sim/board.h"

namespace trelvan::sim {

struct GlitchSpec {
    enum class At : uint8_t { Cycle, Pc } at = At::Cycle;
    uint64_t cycle = 0;
    uint32_t pc = 0;
    uint64_t count = 1;
    enum class What : uint8_t { Skip, FlipReg, FlipSram, FlipEflash } what = What::Skip;
    int reg = 0;  // 0-12 r0-r12, 13 sp, 14 lr, 15 pc
    uint32_t addr = 0;
    unsigned bit = 0;
};

GlitchSpec parse_glitch(const std::string& text);  // SimError with one line
std::string format_glitch(const GlitchSpec& spec);

// Applies the glitch at the board's current instruction boundary.
void apply_glitch(Board& board, const GlitchSpec& spec);
// Runs the board to its end with the glitch applied on the way; `applied`
// tells whether the run reached it.
RunResult run_with_glitch(Board& board, const GlitchSpec& spec, bool& applied);

// ---- campaigns ----

enum class GlitchKind : uint8_t { Skip, FlipReg };
const char* glitch_kind_name(GlitchKind k);  // "skip", "flip-reg"

enum class GlitchOutcome : uint8_t { NoEffect, Detected, Silent, Crash };
const char* glitch_outcome_name(GlitchOutcome o);  // "no effect", "detected", "silent", "crash"

struct GlitchCampaignConfig {
    std::string image;
    BoardConfig board;
    std::string symbol;  // every instruction of its first call, callees included
    std::vector<GlitchKind> kinds{GlitchKind::Skip, GlitchKind::FlipReg};
    uint64_t stride = 1;
    unsigned shard = 1, shards = 1, jobs = 1;
    // Outcomes: an exit with expect_exit is no effect, one with
    // detected_exit is a detected fault, any other exit a silent one; a
    // fault, a hang or the time limit is a crash.
    int expect_exit = 0;
    int detected_exit = 10;
    double time_limit = 1;
    double host_time_limit = 60;
};

struct GlitchResult {
    uint64_t point = 0;  // instruction of the window, from 0
    GlitchKind kind = GlitchKind::Skip;
    GlitchSpec spec;
    uint32_t pc = 0;
    GlitchOutcome outcome = GlitchOutcome::NoEffect;
    int status = 0;  // the exit status `trelvan-sim run --inject` gives
    std::string verdict;
    double host_seconds = 0;
};

struct GlitchCampaignResult {
    uint64_t window = 0;  // instructions the call executed
    uint64_t window_start_cycle = 0;
    std::vector<GlitchResult> glitches;
    double host_seconds = 0;
};

GlitchCampaignResult run_glitch_campaign(const GlitchCampaignConfig& config);
std::string glitch_reproduce_prefix(const GlitchCampaignConfig& config);
void print_glitch_campaign(std::FILE* out, const GlitchCampaignConfig& config, const GlitchCampaignResult& result,
                           bool list_all);

}  // namespace trelvan::sim
