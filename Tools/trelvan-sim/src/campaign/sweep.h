// Power-cut sweeps: run an image once, and at each eflash operation (or each
// cycle of a window) cut the power in each mode, power on again and judge the
// reboot. Each cut starts from the state saved at its operation; cuts run in
// forked processes when asked; a sweep can be split into shards whose result
// files merge into the whole.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "power_cut.h"
#include "trelvan/sim/board.h"

namespace trelvan::sim {

// How a run (the first one, and every reboot) is judged.
struct SweepJudge {
    // A scenario file (`trelvan-sim test`): each reboot passes when all its
    // steps pass, on a board that boots from the array the cut left. The
    // scenario runner lives above this library: boot_judge runs it.
    std::string scenario;
    std::function<void(std::span<const uint8_t> array, struct CutResult& c)> boot_judge;
    std::string stop_text;  // pass once the console prints it; empty: judged by the exit status
    int expect_exit = 0;    // pass on a semihosting exit with this status
    double time_limit = 10;  // virtual seconds a run may take
    double host_time_limit = 60;
};

struct SweepPlan {
    std::vector<CutMode> modes{std::begin(kCutModes), std::end(kCutModes)};
    // Operations: every `stride`th from first to last (numbers from 1).
    uint64_t first_op = 1, last_op = UINT64_MAX, stride = 1;
    double fraction = 0.5;  // where in each operation the cut falls
    // A window instead: every `window_step`th cycle of [window_lo, window_hi).
    bool window = false;
    uint64_t window_lo = 0, window_hi = 0, window_step = 1;
    unsigned shard = 1, shards = 1;  // this shard takes the points p with p % shards == shard - 1
    unsigned jobs = 1;               // processes that run cuts
};

// One cut and its verdict.
struct CutResult {
    uint64_t point = 0;  // operation number, or the cycle of a window cut
    CutMode mode = CutMode::Done;
    bool in_flight = false;  // an operation was running at the cut
    EflashOp op{};
    uint64_t cut_cycle = 0;
    bool pass = false;
    int status = 0;       // the exit status `trelvan-sim run` gives the same cut
    std::string verdict;  // "exit 0", "time limit", "fault: ..."
    std::string last_line;
    double host_seconds = 0;
    PowerCutSpec spec;  // the cut as `run --power-cut` takes it (with reboot)
};

struct SweepResult {
    // The run without a cut.
    uint64_t operations = 0, programs = 0, page_erases = 0, chip_erases = 0;
    double virtual_seconds = 0;
    uint64_t points = 0;  // operations or window cycles this shard cut at
    std::vector<CutResult> cuts;
    double host_seconds = 0;
};

struct SweepConfig {
    std::string image;  // ELF path, as the reproducing command lines give it
    BoardConfig board;
    SweepJudge judge;
    SweepPlan plan;
};

// Throws SimError for bad input or an image that fails without a cut.
SweepResult run_sweep(const SweepConfig& config);

// The command line that runs one cut again from reset, exactly; the
// template holds {cut} where the cut's spec goes.
std::string reproduce_command(const SweepConfig& config, const PowerCutSpec& spec);
std::string reproduce_template(const SweepConfig& config);
std::string fill_template(const std::string& tmpl, const PowerCutSpec& spec);

// Results files: a header that names the sweep, one line per cut. Shards of
// one sweep merge into the file the whole sweep writes.
void write_results(const std::string& path, const SweepConfig& config, const SweepResult& result);
struct MergedResults {
    std::string identity;  // the sweep's command, without shard and jobs
    std::string reproduce_template;
    SweepResult result;
};
MergedResults merge_results(const std::vector<std::string>& paths);

// The summary table, then each failing cut with its command line.
void print_sweep(std::FILE* out, const std::string& reproduce_template, const SweepResult& result, unsigned jobs,
                 bool list_all);

std::string shell_quote(const std::string& word);

}  // namespace trelvan::sim
