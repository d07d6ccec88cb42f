// `trelvan-sim sweep`: power-cut sweeps (src/campaign/sweep.h).
//
//   sweep IMAGE [judge] [cut points] [-j N] [--shard I/N] [--results FILE] [--list]
//   sweep --merge FILE... [--list]
//   sweep IMAGE --glitch-in FUNCTION [--glitches skip,flip-reg] [--detected-exit N] [-j N] [--shard I/N]
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <iostream>

#include "glitch.h"
#include "scenario/scenario.h"
#include "scenario/session.h"
#include "sweep.h"
#include "trelvan/sim/cli.h"

namespace trelvan::sim {

namespace {

// Carries out `sweep` as one of three jobs: merging results files, a glitch campaign on one
// function, or a power-cut sweep. Registration binds the options to one global SweepOptions, whose
// defaults stand for what the command line leaves out, and run_sweep_command picks the job after
// parsing. config_from checks the options and builds the plan for both the sweep and the glitch
// campaign. With a scenario, the sweep calls judge_by_scenario back with the eflash contents of a
// cut. Bad input travels as SimError to run_sweep_command, which turns it into an exit status.
struct SweepOptions {
    std::string image;
    std::string scenario;
    std::string stop_text;
    int expect_exit = 0;
    double time_limit = 10;
    double host_time_limit = 60;
    uint64_t seed = BoardConfig{}.seed;
    bool strict_eflash = false;
    std::string modes = "not-started,done,torn-some,torn-most";
    std::string ops;
    uint64_t stride = 1;
    double fraction = 0.5;
    std::string window;
    uint64_t window_step = 1;
    unsigned jobs = 1;
    std::string shard = "1/1";
    std::string results;
    std::vector<std::string> merge;
    bool list = false;
    std::string glitch_in;
    std::string glitches = "skip,flip-reg";
    int detected_exit = 10;
};

// Global because CLI11 keeps references to these fields and writes them during parsing, after
// register_sweep_command has returned.
SweepOptions g_sweep;
CLI::App* g_sweep_cmd = nullptr;

// Decimal only, and the whole text must be used: "12k", "0x10", "-1", an empty text and a value
// beyond 64 bits are all refused.
uint64_t number(const std::string& text, const std::string& what) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size())
        throw SimError(what + ": '" + text + "' is not a whole number");
    return v;
}

// "A-B" (B may be empty: no end) or "A".
std::pair<uint64_t, uint64_t> range(const std::string& text, const std::string& what, uint64_t open_end) {
    // Splits at the first dash: "3-9" gives {3, 9}, "5" gives {5, 5} and "5-" gives {5, open_end}.
    // "-5" throws, as its first number is empty. The order of the two ends is left to the caller
    // to check.
    size_t dash = text.find('-');
    if (dash == std::string::npos) {
        uint64_t v = number(text, what);
        return {v, v};
    }
    uint64_t lo = number(text.substr(0, dash), what);
    std::string hi = text.substr(dash + 1);
    return {lo, hi.empty() ? open_end : number(hi, what)};
}

// A scenario on a new board that boots from the array, as `trelvan-sim test
// --image FILE` does from an eflash file.
void judge_by_scenario(const scenario::Scenario& sc, const SweepConfig& cfg, std::span<const uint8_t> array,
                       CutResult& c) {
    // A fresh session for each call, so no RAM, peripheral or console state passes from one cut to
    // the next.
    scenario::Session s(cfg.board);
    s.board().trace().enabled = false;
    s.board().set_host_time_limit(cfg.judge.host_time_limit);
    std::copy(array.begin(), array.end(), s.board().eflash().begin());
    // The copy above went straight into the array, so the board has to be told that its contents
    // changed. Both steps come before the reset, which starts the core from the vectors in that
    // array.
    s.board().eflash_changed(kEflashBase, kEflashSize);
    s.reset();
    // The last argument is keep_going, as in `trelvan-sim test`; with false the steps after a
    // failed one are not run.
    scenario::ScenarioResult r = scenario::run_scenario(sc, s, false);
    c.pass = r.failed == 0;
    // A scenario has no exit status of its own, so this takes the 0 or 1 that `trelvan-sim test`
    // would give.
    c.status = c.pass ? 0 : 1;
    c.verdict = "scenario passed";
    for (const auto& step : r.steps)
        if (step.outcome == scenario::StepResult::Outcome::Failed) {
            // The first failed step supplies the verdict, replacing the text set above.
            c.verdict = "scenario: " + step.message;
            break;
        }
    // Finds the last line that has text: "boot\r\nok\r\n" loses its trailing line ends and yields
    // "ok". A console with no newline left is taken whole, and an empty one gives an empty line.
    std::string text = s.board().console();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t nl = text.find_last_of('\n');
    c.last_line = nl == std::string::npos ? text : text.substr(nl + 1);
    std::erase(c.last_line, '\r');
}

// Checks the options as it copies them and throws SimError on the first bad one. run_glitches
// calls it too, so a check added here also applies to glitch campaigns.
SweepConfig config_from(const SweepOptions& o) {
    SweepConfig c;
    c.image = o.image;
    c.board.seed = o.seed;
    c.board.strict_eflash = o.strict_eflash;
    c.judge.stop_text = o.stop_text;
    c.judge.scenario = o.scenario;
    if (!o.scenario.empty() && !o.stop_text.empty()) throw SimError("--scenario and --stop-on: give one of them");
    c.judge.expect_exit = o.expect_exit;
    c.judge.time_limit = o.time_limit;
    c.judge.host_time_limit = o.host_time_limit;
    SweepPlan& p = c.plan;
    // The plan's own modes are dropped first, so that just the named ones remain.
    p.modes.clear();
    size_t from = 0;
    for (;;) {
        size_t at = o.modes.find(',', from);
        // For the last name `at` is npos, and substr cuts the huge count down to the end of the
        // text. "done,torn-some" gives "done" from 0, then "torn-some" from 5.
        std::string name = o.modes.substr(from, at - from);
        auto m = parse_cut_mode(name);
        if (!m) throw SimError("--modes: '" + name + "' is not one of not-started, done, torn-some, torn-most");
        // A mode named twice counts once, at its first place.
        if (std::find(p.modes.begin(), p.modes.end(), *m) == p.modes.end()) p.modes.push_back(*m);
        if (at == std::string::npos) break;
        from = at + 1;
    }
    if (!o.ops.empty()) {
        // "100-" runs from operation 100 to UINT64_MAX, in effect to the end of the run. "0-5" is
        // refused because operations count from 1.
        auto [lo, hi] = range(o.ops, "--ops", UINT64_MAX);
        if (lo == 0 || hi < lo) throw SimError("--ops: operations count from 1, FIRST-LAST with FIRST <= LAST");
        p.first_op = lo, p.last_op = hi;
    }
    if (o.stride == 0) throw SimError("--stride: must be at least 1");
    p.stride = o.stride;
    // Its range was already checked by the option itself during parsing.
    p.fraction = o.fraction;
    if (!o.window.empty()) {
        if (!o.ops.empty()) throw SimError("--window and --ops: give one of them");
        // A window needs an explicit end, so the open end is passed as 0: "100-" becomes {100, 0}
        // and fails the test below, as does "100" for want of a dash.
        auto [lo, hi] = range(o.window, "--window", 0);
        if (o.window.find('-') == std::string::npos || hi <= lo) throw SimError("--window: FROM-TO cycles, FROM < TO");
        p.window = true, p.window_lo = lo, p.window_hi = hi;
        if (o.window_step == 0) throw SimError("--window-step: must be at least 1");
        p.window_step = o.window_step;
    }
    // "2/4" is split into shard 2 of 4. Shards count from 1, so "0/4" and "5/4" are refused, and
    // the default "1/1" is the whole sweep.
    size_t slash = o.shard.find('/');
    if (slash == std::string::npos) throw SimError("--shard: I/N, e.g. 2/4");
    p.shard = unsigned(number(o.shard.substr(0, slash), "--shard"));
    p.shards = unsigned(number(o.shard.substr(slash + 1), "--shard"));
    if (p.shards == 0 || p.shard == 0 || p.shard > p.shards) throw SimError("--shard: I/N with 1 <= I <= N");
    if (o.jobs == 0) throw SimError("-j: at least 1 process");
    p.jobs = o.jobs;
    return c;
}

int run_glitches(const SweepOptions& o) {
    // These options describe power cuts or how a reboot is judged, so they are refused rather than
    // silently ignored.
    if (!o.results.empty() || !o.ops.empty() || !o.window.empty() || !o.stop_text.empty())
        throw SimError("--glitch-in takes none of --results, --ops, --window, --stop-on");
    SweepConfig base = config_from(o);  // checks the shared options
    GlitchCampaignConfig c;
    c.image = o.image;
    // Board, shard and process count come from the checked configuration, not from the raw
    // options.
    c.board = base.board;
    c.symbol = o.glitch_in;
    // As with the cut modes, the defaults give way to the names in the list.
    c.kinds.clear();
    size_t from = 0;
    for (;;) {
        size_t at = o.glitches.find(',', from);
        std::string name = o.glitches.substr(from, at - from);
        if (name == "skip") c.kinds.push_back(GlitchKind::Skip);
        else if (name == "flip-reg") c.kinds.push_back(GlitchKind::FlipReg);
        else throw SimError("--glitches: '" + name + "' is not one of skip, flip-reg");
        if (at == std::string::npos) break;
        from = at + 1;
    }
    c.stride = o.stride;
    c.shard = base.plan.shard, c.shards = base.plan.shards, c.jobs = base.plan.jobs;
    c.expect_exit = o.expect_exit;
    c.detected_exit = o.detected_exit;
    c.time_limit = o.time_limit;
    c.host_time_limit = o.host_time_limit;
    GlitchCampaignResult r = run_glitch_campaign(c);
    print_glitch_campaign(stdout, c, r, o.list);
    std::fflush(stdout);
    // 0 says that the campaign ran, whatever its table shows; a script that wants the outcome has
    // to read the output.
    return 0;
}

}  // namespace

void register_sweep_command(CLI::App& app) {
    auto* cmd = app.add_subcommand("sweep", "cut the power at every eflash operation in every mode, reboot, judge");
    SweepOptions& o = g_sweep;
    // Not marked as required, because --merge works without an image; run_sweep_command checks for
    // it instead.
    cmd->add_option("image", o.image, "ELF image to sweep")->check(CLI::ExistingFile);
    cmd->add_option("--stop-on", o.stop_text, "a reboot passes once the console prints this text");
    cmd->add_option("--scenario", o.scenario, "a reboot passes when every step of this scenario file passes");
    cmd->add_option("--expect-exit", o.expect_exit, "a reboot passes on a semihosting exit with this status (default 0)");
    cmd->add_option("--time-limit", o.time_limit, "virtual seconds each run may take (default 10)")
        ->check(CLI::Range(1e-9, 1e6));
    cmd->add_option("--host-time-limit", o.host_time_limit, "host seconds each run may take (default 60)")
        ->check(CLI::Range(1e-3, 1e6));
    cmd->add_option("--seed", o.seed, "seed of the board (torn cuts included)");
    cmd->add_flag("--strict-eflash", o.strict_eflash, "an eflash access during an erase or program is a bus error");
    cmd->add_option("--modes", o.modes, "cut modes, comma-separated (default all four)");
    cmd->add_option("--ops", o.ops, "operations to cut at: FIRST-LAST, FIRST- or N (from 1)");
    cmd->add_option("--stride", o.stride, "every Nth operation (or window cycle with --window-step)");
    // CLI::Range includes both of its ends, so the upper limit sits just below 1 to keep the cut
    // inside the operation.
    cmd->add_option("--fraction", o.fraction, "where in each operation the cut falls, 0 <= F < 1 (default 0.5)")
        ->check(CLI::Range(0.0, 0.999999));
    cmd->add_option("--window", o.window, "cut at every cycle of FROM-TO instead of at operations");
    cmd->add_option("--window-step", o.window_step, "every Nth cycle of the window");
    cmd->add_option("-j,--jobs", o.jobs, "processes that run cuts (default 1)");
    cmd->add_option("--shard", o.shard, "run shard I of N (the points p with p mod N = I - 1)");
    cmd->add_option("--results", o.results, "write every cut's result to this file (for --merge)");
    // Takes one or more files after a single --merge, with no upper limit.
    cmd->add_option("--merge", o.merge, "merge the results files of a sweep's shards instead of sweeping")
        ->expected(1, -1);
    cmd->add_flag("--list", o.list, "list every cut, not only the failing ones");
    cmd->add_option("--glitch-in", o.glitch_in,
                    "a glitch campaign instead: glitch every instruction of this function's first call");
    cmd->add_option("--glitches", o.glitches, "glitch kinds, comma-separated: skip, flip-reg (default both)");
    cmd->add_option("--detected-exit", o.detected_exit,
                    "the exit status by which the image reports a detected fault (default 10)");
    g_sweep_cmd = cmd;
}

// False as well when the command was never registered, since the pointer is still null then.
bool sweep_command_parsed() { return g_sweep_cmd && g_sweep_cmd->parsed(); }

int run_sweep_command() {
    const SweepOptions& o = g_sweep;
    try {
        // Merging is decided first and runs no board: the verdicts come from the files, and one
        // failed cut among them gives kExitFault.
        if (!o.merge.empty()) {
            if (!o.image.empty()) throw SimError("--merge takes results files, not an image");
            MergedResults m = merge_results(o.merge);
            if (!o.results.empty()) throw SimError("--merge prints the merged table; --results is for a sweep");
            // The 0 stands where a sweep passes its process count.
            print_sweep(stdout, m.reproduce_template, m.result, 0, o.list);
            for (const auto& c : m.result.cuts)
                if (!c.pass) return kExitFault;
            return 0;
        }
        if (o.image.empty()) throw SimError("sweep: give an ELF image (or --merge FILE...)");
        // Chosen before the sweep's configuration is built; run_glitches builds its own from the
        // same options.
        if (!o.glitch_in.empty()) return run_glitches(o);
        SweepConfig config = config_from(o);
        std::shared_ptr<scenario::Scenario> sc;
        if (!o.scenario.empty()) {
            // Loaded once, before any cut, so a malformed scenario ends the command early. The
            // shared pointer lets copies of the judge share that one scenario.
            sc = std::make_shared<scenario::Scenario>(scenario::load_scenario(o.scenario));
            // Captures config by reference although the function is stored inside config. That
            // holds because run_sweep returns before config goes out of scope; neither the judge
            // nor a copy of it may be kept longer.
            config.judge.boot_judge = [sc, &config](std::span<const uint8_t> array, CutResult& c) {
                judge_by_scenario(*sc, config, array, c);
            };
        }
        SweepResult r = run_sweep(config);
        // Written before the table is printed, so if this throws SimError no table appears and the
        // command ends with kExitBadInput.
        if (!o.results.empty()) write_results(o.results, config, r);
        print_sweep(stdout, reproduce_template(config), r, config.plan.jobs, o.list);
        std::fflush(stdout);
        // One failed cut is enough for kExitFault. With no failed cut, or no cuts in this shard,
        // the status is 0.
        for (const auto& c : r.cuts)
            if (!c.pass) return kExitFault;
        return 0;
    } catch (const SimError& e) {
        // Goes to standard error, which keeps the tables on standard output free of messages.
        std::cerr << "trelvan-sim sweep: " << e.what() << "\n";
        return kExitBadInput;
    }
}

}  // namespace trelvan::sim
