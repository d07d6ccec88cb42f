/*
 * Runs an image once without a cut, pauses at the chosen cut points, and from the state saved
 * there cuts the power in the planned modes and judges what the next boot does. run_sweep() does
 * this in its own process or shares the points out among pool children; in both cases
 * run_sweep_part() drives the board and Cutter makes the cuts. Results travel as tab-separated
 * lines, in one form for children and results files, and merge_results() joins the files of
 * several shards. Every cut carries a PowerCutSpec, from which the command line that repeats it is
 * built.
 */
#include "sweep.h"


#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "trelvan/sim/board_state.h"
#include "trelvan/sim/elf.h"
#include "common.h"
#include "pool.h"

namespace trelvan::sim {

namespace {

using Clock = std::chrono::steady_clock;
// merge_results() compares a file's first line with this whole text, number included, and refuses
// the file if they differ.
constexpr const char* kResultsMagic = "# trelvan-sim sweep results 1";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Verdict {
    bool pass;
    int status;
    std::string text;
};

// With a stop text set, only reaching that text passes: an exit fails even with the expected
// status. Without one, only an exit with expect_exit passes. Limits and faults fail in both cases,
// and the text says which it was.
Verdict judge(const RunResult& r, const SweepJudge& j) {
    Verdict v{false, run_status(r), ""};
    switch (r.reason) {
        case StopReason::Exit:
            v.text = "exit " + std::to_string(r.status);
            v.pass = j.stop_text.empty() && r.status == j.expect_exit;
            break;
        case StopReason::ConsoleText:
            v.text = "stop text";
            v.pass = !j.stop_text.empty();
            break;
        case StopReason::TimeLimit: v.text = "time limit"; break;
        case StopReason::HostTimeLimit: v.text = "host-time limit"; break;
        default: v.text = "fault: " + r.message; break;
    }
    return v;
}

// The last non-empty console line printed since `from` (a console length).
std::string last_line_since(const Board& board, uint64_t from) {
    uint64_t printed = board.console_length() - from;
    const std::string& kept = board.console();
    // The console may keep less text than it has printed, so the count is capped. With 4000
    // characters kept, 50 new ones take the last 50, and 5000 new ones take all 4000.
    std::string text = kept.substr(kept.size() - std::min<uint64_t>(printed, kept.size()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t nl = text.find_last_of('\n');
    std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
    std::erase_if(line, [](char c) { return c == '\r'; });
    // 117 characters and the three dots make the limit of 120.
    if (line.size() > 120) line = line.substr(0, 117) + "...";
    return line;
}

// ---- the cuts at one point, from its saved state ----------------------------

class Cutter {
public:
    // Keeps references to the board and the configuration, so both must outlive it. efc_of()
    // throws if the board has no eflash controller.
    Cutter(Board& board, const SweepConfig& config) : board_(board), efc_(efc_of(board)), config_(config) {}

    // Cuts at one point, each from `state`. An operation point cuts
    // `fraction` into op; a window point at `cycle`, in every mode only when
    // an operation is in flight there.
    std::vector<CutResult> cut_all(const BoardState& state, const std::optional<EflashOp>& op, uint64_t cycle) {
        std::vector<CutResult> out;
        for (CutMode mode : config_.plan.modes) {
            auto t0 = Clock::now();
            // The run of the previous mode left the board changed, so each mode starts again from
            // the same saved state, with no instruction budget, pending cut or cut record left
            // over.
            board_.restore(state);
            board_.clear_instruction_budget();
            efc_.clear_power_cut();
            efc_.forget_cut();
            efc_.set_cut_mode(mode);
            CutResult c;
            c.mode = mode;
            c.spec.mode = mode;
            c.spec.reboot = !config_.judge.boot_judge;  // a scenario boots a board of its own
            if (op) {
                c.point = op->number;
                // The product is rounded down to a whole cycle: an operation from 1000 to 1200
                // with fraction 0.5 is cut at 1100.
                c.cut_cycle = op->start + uint64_t(config_.plan.fraction * double(op->end - op->start));
                // The spec is meant for a repeat from reset, where the operation's number finds
                // the place. The run below is cut by the computed cycle instead.
                c.spec.at = PowerCutSpec::At::Operation;
                c.spec.operation = op->number;
                c.spec.fraction = config_.plan.fraction;
            } else {
                c.point = c.cut_cycle = cycle;
                c.spec.at = PowerCutSpec::At::Cycle;
                c.spec.cycle = cycle;
            }
            board_.cut_power_at(c.cut_cycle);
            RunResult r = board_.run();
            // Any other end, such as an exit or a time limit before the cut, means the saved state
            // did not lead to the point, so the sweep stops rather than record a wrong result.
            if (r.reason != StopReason::PowerCut)
                throw SimError("the run from the saved state at " + std::to_string(c.point) +
                               " did not reach its cut: " + r.message);
            // The cycle where the cut fell replaces the one asked for.
            c.cut_cycle = board_.power_cut_cycle();
            const auto& cut = efc_.last_cut();
            c.in_flight = cut && cut->in_flight;
            if (c.in_flight) c.op = cut->op;
            if (config_.judge.boot_judge) {
                // The hook receives the eflash contents as the cut left them and fills in the
                // result itself; this board is not powered on again for it.
                config_.judge.boot_judge(board_.eflash(), c);
                board_.cut_power_at(UINT64_MAX);  // no cut left for the run this board goes back to
            } else {
                power_on_reset(board_);
                // Taken after the power-on and before the second run, so last_line quotes only
                // what that run prints, not text from before the cut.
                uint64_t from = board_.console_length();
                Verdict v = judge(board_.run(), config_.judge);
                c.pass = v.pass;
                c.status = v.status;
                c.verdict = v.text;
                c.last_line = last_line_since(board_, from);
            }
            c.host_seconds = since(t0);
            out.push_back(std::move(c));
            if (!op && !out.back().in_flight) break;  // between operations: the modes are one cut
        }
        return out;
    }

private:
    Board& board_;
    Efc& efc_;
    const SweepConfig& config_;
};

// ---- results lines ----------------------------------------------------------

std::string escape(const std::string& s) {
    // Afterwards the text holds no raw tab or line break, which split_tabs() and the line-by-line
    // readers rely on. The backslash is escaped as well, so a literal backslash followed by t in a
    // verdict is not read back as a tab.
    std::string o;
    for (char c : s) {
        if (c == '\\') o += "\\\\";
        else if (c == '\t') o += "\\t";
        else if (c == '\n') o += "\\n";
        else if (c == '\r') o += "\\r";
        else o += c;
    }
    return o;
}

// Undoes escape(). An escaped character other than t, n or r stands for itself, which covers the
// doubled backslash, and a lone backslash at the end is kept.
std::string unescape(const std::string& s) {
    std::string o;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            o += s[i];
            continue;
        }
        char n = s[++i];
        o += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    }
    return o;
}

// Writes 18 fields in the order parse_cut_line() reads them, so the two must change together. The
// line starts with the digits of the point and so cannot be mistaken for a '#' header or the
// pool's '!' error line.
std::string cut_line(const CutResult& c) {
    std::ostringstream s;
    s << c.point << '\t' << cut_mode_name(c.mode) << '\t' << c.in_flight << '\t' << c.op.number << '\t'
      << int(c.op.kind) << '\t' << c.op.addr << '\t' << c.op.value << '\t' << c.op.lo << '\t' << c.op.hi << '\t'
      << c.op.start << '\t' << c.op.end << '\t' << c.cut_cycle << '\t' << c.pass << '\t' << c.status << '\t'
      << escape(c.verdict) << '\t' << escape(c.last_line) << '\t' << c.host_seconds << '\t'
      << format_power_cut(c.spec);
    return s.str();
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> f;
    size_t from = 0;
    for (;;) {
        size_t at = line.find('\t', from);
        // Without a further tab, at is npos and the length is cut to the rest of the line. Empty
        // fields are kept, so an empty last console line does not shift the fields after it.
        f.push_back(line.substr(from, at - from));
        if (at == std::string::npos) return f;
        from = at + 1;
    }
}

CutResult parse_cut_line(const std::string& line, const std::string& where) {
    auto f = split_tabs(line);
    if (f.size() != 18) throw SimError(where + ": not a sweep result line");
    CutResult c;
    try {
        c.point = std::stoull(f[0]);
        auto mode = parse_cut_mode(f[1]);
        if (!mode) throw SimError(where + ": unknown mode " + f[1]);
        c.mode = *mode;
        c.in_flight = f[2] == "1";
        c.op.number = std::stoull(f[3]);
        int kind = std::stoi(f[4]);
        // The number comes from text and is checked before the cast, so that no value outside 0 to
        // 2 becomes an operation kind.
        if (kind < 0 || kind > 2) throw SimError(where + ": unknown operation kind");
        c.op.kind = EflashOpKind(kind);
        c.op.addr = uint32_t(std::stoul(f[5]));
        c.op.value = uint32_t(std::stoul(f[6]));
        c.op.lo = uint32_t(std::stoul(f[7]));
        c.op.hi = uint32_t(std::stoul(f[8]));
        c.op.start = std::stoull(f[9]);
        c.op.end = std::stoull(f[10]);
        c.cut_cycle = std::stoull(f[11]);
        c.pass = f[12] == "1";
        c.status = std::stoi(f[13]);
        c.verdict = unescape(f[14]);
        c.last_line = unescape(f[15]);
        c.host_seconds = std::stod(f[16]);
        c.spec = parse_power_cut(f[17]);
    } catch (const SimError&) {
        // A SimError keeps its own, more exact text; number conversions that fail get the general
        // message below.
        throw;
    } catch (const std::exception&) {
        throw SimError(where + ": not a sweep result line");
    }
    return c;
}

// merge_results() joins only files with equal identity text. Shard and job numbers are left out,
// since they differ between parts of one sweep; image, seed, time limit and stop text or scenario
// come in through the reproduce template.
std::string identity_of(const SweepConfig& cfg) {
    std::ostringstream s;
    const SweepPlan& p = cfg.plan;
    s << reproduce_template(cfg) << " modes=";
    for (size_t i = 0; i < p.modes.size(); ++i) s << (i ? "," : "") << cut_mode_name(p.modes[i]);
    if (p.window) s << " window=" << p.window_lo << "-" << p.window_hi << "/" << p.window_step;
    else s << " ops=" << p.first_op << "-" << p.last_op << "/" << p.stride << " fraction=" << p.fraction;
    s << " expect-exit=" << cfg.judge.expect_exit;
    return s.str();
}

}  // namespace

// ---- the sweep --------------------------------------------------------------

std::string shell_quote(const std::string& w) {
    // Words made only of letters, digits and a few harmless signs stay bare. Others, the empty
    // word included, go in single quotes.
    bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-=,:+@%", c);
    });
    if (plain) return w;
    std::string o = "'";
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // written and the quoting opened again.
    for (char c : w) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
}

// Leaves {cut} as a placeholder, so one template serves all cuts of a sweep and is stored once in
// the results file. fill_template() puts a cut's text form in its place.
std::string reproduce_template(const SweepConfig& cfg) {
    std::ostringstream s;
    char seed[24];
    std::snprintf(seed, sizeof seed, "%" PRIu64, cfg.board.seed);
    std::ostringstream limit;
    limit << cfg.judge.time_limit;
    std::string run = "trelvan-sim run " + shell_quote(cfg.image) + " --seed " + seed +
                      (cfg.board.strict_eflash ? " --strict-eflash" : "") + " --time-limit " + limit.str();
    if (cfg.judge.scenario.empty()) {
        s << run;
        if (!cfg.judge.stop_text.empty()) s << " --stop-on " << shell_quote(cfg.judge.stop_text);
        s << " --power-cut {cut}";
    } else {
        // The array the cut leaves, in a file the scenario's board boots from.
        s << "rm -f cut.eflash && " << run << " --quiet --eflash cut.eflash --power-cut {cut} && trelvan-sim test "
          << shell_quote(cfg.judge.scenario) << " --image cut.eflash --seed " << seed;
    }
    return s.str();
}

std::string fill_template(const std::string& tmpl, const PowerCutSpec& spec) {
    std::string out = tmpl;
    size_t at = out.find("{cut}");
    if (at != std::string::npos) out.replace(at, 5, format_power_cut(spec));
    return out;
}

std::string reproduce_command(const SweepConfig& cfg, const PowerCutSpec& spec) {
    return fill_template(reproduce_template(cfg), spec);
}

namespace {

// The points p of this shard with (p / shards) % jobs == job, in this process.
SweepResult run_sweep_part(const SweepConfig& cfg, unsigned job, unsigned jobs) {
    const SweepPlan& plan = cfg.plan;
    if (plan.modes.empty()) throw SimError("sweep: no cut mode");
    if (plan.shards == 0 || plan.shard == 0 || plan.shard > plan.shards) throw SimError("sweep: --shard I/N with 1 <= I <= N");
    // A stride of 0 would divide by zero in the operation hook, and a window step of 0 would keep
    // the window loop from ending.
    if (plan.stride == 0 || plan.window_step == 0) throw SimError("sweep: a stride of 0");
    if (plan.window && plan.window_hi <= plan.window_lo) throw SimError("sweep: an empty window");
    ElfImage image(cfg.image);
    auto t0 = Clock::now();

    Board board(cfg.board);
    board.trace().enabled = false;
    Efc& efc = efc_of(board);
    board.load(image);
    board.reset();
    board.set_time_limit(cfg.judge.time_limit);
    board.set_host_time_limit(cfg.judge.host_time_limit);
    if (!cfg.judge.stop_text.empty()) board.stop_on_console(cfg.judge.stop_text);

    SweepResult res;
    Cutter cutter(board, cfg);
    // The shards deal out the points in turn, and the jobs then deal out the shard's own. With 2
    // shards and 2 jobs, shard 1 holds points 0, 2, 4, 6; job 0 takes 0 and 4, job 1 takes 2 and
    // 6. Without the division by shards, job 1 would get none of these even points.
    auto mine = [&](uint64_t p) { return p % plan.shards == plan.shard - 1 && (p / plan.shards) % jobs == job; };

    // The run without a cut stops at each point of this shard (an
    // instruction budget of 0 set at the operation's trigger, or a timer at
    // the window's start) and goes on from there.
    std::optional<EflashOp> paused_at;
    // cutting silences the operation hook while Cutter runs this same board; otherwise erases and
    // programs after a cut or a reboot could pause it as new points.
    bool window_paused = false, cutting = false;
    efc.on_operation([&](const EflashOp& op) {
        if (cutting || plan.window || op.number < plan.first_op || op.number > plan.last_op) return;
        // Points are numbered from first_op in steps of the stride: with first_op 3 and stride 5,
        // operations 3, 8 and 13 are points 0, 1 and 2. These numbers, not the operation numbers,
        // are shared out by mine().
        if ((op.number - plan.first_op) % plan.stride) return;
        if (!mine((op.number - plan.first_op) / plan.stride)) return;
        paused_at = op;
        board.set_instruction_budget(0);
    });
    if (plan.window) {
        auto pause = [&] {
            window_paused = true;
            board.set_instruction_budget(0);
        };
        // A window from cycle 0 needs no timer: the budget is set before the first run, which then
        // stops at once.
        if (plan.window_lo == 0) pause();
        else board.schedule(plan.window_lo, pause);
    }

    auto cuts_at = [&](const BoardState& state, const std::optional<EflashOp>& op, uint64_t cycle) {
        ++res.points;
        auto got = cutter.cut_all(state, op, cycle);
        res.cuts.insert(res.cuts.end(), got.begin(), got.end());
    };

    RunResult end;
    for (;;) {
        end = board.run();
        // An instruction limit with one of the two flags set is a pause made here. Anything else
        // is the real end of the run without a cut, and end keeps it for the verdict below.
        if (end.reason != StopReason::InstructionLimit || (!paused_at && !window_paused)) break;
        board.clear_instruction_budget();
        BoardState state = board.save();
        cutting = true;
        if (paused_at) {
            // Copied and reset before the cuts, so that a later stop without a new operation is
            // not taken for this pause.
            std::optional<EflashOp> op = paused_at;
            paused_at.reset();
            cuts_at(state, op, 0);
        } else {
            // Cycles of the window before this boundary (inside a stall) are cut here.
            window_paused = false;
            const uint64_t here = board.cycles();
            uint64_t index = 0;
            // The whole window is cut from this one state. With window_lo 1000, a step of 10 and
            // the boundary at 1025, the points 1000, 1010 and 1020 are all cut at 1025, and 1030
            // at its own cycle. The index counts from the window's start, so all jobs and shards
            // number the points alike.
            for (uint64_t c = plan.window_lo; c < plan.window_hi; c += plan.window_step, ++index)
                if (mine(index)) cuts_at(state, std::nullopt, std::max(c, here));
        }
        cutting = false;
        // Back to the run without a cut, where it paused.
        board.restore(state);
        board.clear_instruction_budget();
        // The run without a cut must not meet a cut still set in the controller.
        efc.clear_power_cut();
    }
    if (cfg.judge.boot_judge) {
        // Without a cut, from the image: the scenario must pass.
        CutResult plain;
        // The scenario needs the image as loaded, while the eflash of the other board has been
        // through the whole run.
        Board fresh(cfg.board);
        fresh.load(image);
        cfg.judge.boot_judge(fresh.eflash(), plain);
        if (!plain.pass) throw SimError("the image fails its scenario without a power cut: " + plain.verdict);
    } else {
        // The run without a cut must pass by the same rule as the cuts, or a failing cut would say
        // nothing about the power loss. Its end is known only now, so this error comes after the
        // cuts are made.
        Verdict v = judge(end, cfg.judge);
        if (!v.pass) throw SimError("the image fails without a power cut: " + v.text + " (" + end.message + ")");
    }
    // Points past the end of the run would not be cuts of a running image. A window up to cycle
    // 5000 is refused if the run ended at 4200.
    if (plan.window && board.cycles() < plan.window_hi)
        throw SimError("the window ends at cycle " + std::to_string(plan.window_hi) + ", past the run's end at cycle " +
                       std::to_string(board.cycles()));
    res.operations = efc.operations();
    res.programs = efc.programs();
    res.page_erases = efc.page_erases();
    res.chip_erases = efc.chip_erases();
    res.virtual_seconds = board.seconds();
    res.host_seconds = since(t0);
    return res;
}

}  // namespace

// With -j N, N processes each run the image and cut their share of the
// points: each keeps its own translated code warm over all its cuts.
SweepResult run_sweep(const SweepConfig& cfg) {
    SweepResult res;
    // 0 jobs counts as 1: the work then stays in this process, without a fork or result lines.
    if (cfg.plan.jobs <= 1) {
        res = run_sweep_part(cfg, 0, 1);
    } else {
        auto t0 = Clock::now();
        // If submit() or finish() throws, the pool's destructor ends the jobs still running.
        CampaignPool pool(cfg.plan.jobs);
        std::vector<std::string> lines;
        for (unsigned job = 0; job < cfg.plan.jobs; ++job)
            pool.submit("sweep job " + std::to_string(job + 1), lines, [&cfg, job] {
                SweepResult part = run_sweep_part(cfg, job, cfg.plan.jobs);
                std::ostringstream head;
                // Each job sends one line of totals, marked by '#', ahead of its cuts.
                head << "#" << part.operations << ' ' << part.programs << ' ' << part.page_erases << ' '
                     << part.chip_erases << ' ' << part.virtual_seconds << ' ' << part.points;
                std::vector<std::string> out{head.str()};
                for (const CutResult& c : part.cuts) out.push_back(cut_line(c));
                return out;
            });
        pool.finish(lines);
        for (const std::string& l : lines) {
            if (l[0] != '#') {
                res.cuts.push_back(parse_cut_line(l, "sweep job"));
                continue;
            }
            std::istringstream head(l.substr(1));
            uint64_t points = 0;
            // Each job runs the whole image, so the totals are read over the earlier ones and not
            // added. Only the points are summed: four jobs with 25 points each give 100, while the
            // operation count stays that of one run.
            head >> res.operations >> res.programs >> res.page_erases >> res.chip_erases >> res.virtual_seconds >> points;
            res.points += points;
        }
        res.host_seconds = since(t0);
    }
    // Jobs end in any order, so the cuts are sorted to make the table independent of it.
    std::sort(res.cuts.begin(), res.cuts.end(), [](const CutResult& a, const CutResult& b) {
        return a.point != b.point ? a.point < b.point : a.mode < b.mode;
    });
    return res;
}

// ---- results files ----------------------------------------------------------

void write_results(const std::string& path, const SweepConfig& cfg, const SweepResult& r) {
    std::ostringstream s;
    // The header comes before the cuts, and merge_results() refuses a file without the identity,
    // run or shard line.
    s << kResultsMagic << "\n# identity " << identity_of(cfg) << "\n# reproduce "
      << reproduce_template(cfg) << "\n# run "
      << r.operations << ' ' << r.programs << ' ' << r.page_erases << ' ' << r.chip_erases << ' ' << r.virtual_seconds
      << "\n# shard " << cfg.plan.shard << ' ' << cfg.plan.shards << ' ' << r.points << ' ' << r.host_seconds << "\n";
    for (const CutResult& c : r.cuts) s << cut_line(c) << "\n";
    std::string text = s.str();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // The flush brings out a write error, such as a full disk, while it can still be reported.
    if (!f || !f.write(text.data(), std::streamsize(text.size())) || !f.flush())
        throw SimError(path + ": cannot write the sweep results");
}

MergedResults merge_results(const std::vector<std::string>& paths) {
    if (paths.empty()) throw SimError("sweep --merge: no results file");
    MergedResults m;
    // The key is point and then mode, so the cuts of all files come out in the order run_sweep()
    // sorts them.
    std::map<std::pair<uint64_t, int>, CutResult> cuts;
    std::map<unsigned, bool> shards_seen;
    unsigned shards = 0;
    for (const std::string& path : paths) {
        std::ifstream f(path);
        if (!f) throw SimError(path + ": cannot read");
        std::string line, identity, reproduce, run;
        unsigned shard = 0, count = 0;
        uint64_t points = 0;
        double host = 0;
        if (!std::getline(f, line) || line != kResultsMagic) throw SimError(path + ": not a sweep results file");
        size_t n = 1;
        while (std::getline(f, line)) {
            ++n;
            std::string where = path + ":" + std::to_string(n);
            // The substr() numbers are the lengths of the prefixes. A line with none of the four
            // prefixes must be a cut, or parse_cut_line() throws with its file and line number.
            if (line.rfind("# identity ", 0) == 0) identity = line.substr(11);
            else if (line.rfind("# reproduce ", 0) == 0) reproduce = line.substr(12);
            else if (line.rfind("# run ", 0) == 0) run = line.substr(6);
            else if (line.rfind("# shard ", 0) == 0) {
                std::istringstream s(line.substr(8));
                if (!(s >> shard >> count >> points >> host)) throw SimError(where + ": bad shard line");
            } else {
                CutResult c = parse_cut_line(line, where);
                cuts[{c.point, int(c.mode)}] = c;
            }
        }
        // shard stays 0 when its line is absent, so this one test covers both a missing and an
        // impossible shard number.
        if (identity.empty() || run.empty() || shard == 0 || shard > count)
            throw SimError(path + ": not a sweep results file (header incomplete)");
        // The first file sets identity, totals and shard count, and later files must agree. The
        // totals are not added up, since each shard ran the whole image.
        if (m.identity.empty()) {
            m.identity = identity;
            m.reproduce_template = reproduce;
            std::istringstream s(run);
            s >> m.result.operations >> m.result.programs >> m.result.page_erases >> m.result.chip_erases >>
                m.result.virtual_seconds;
            shards = count;
        } else if (identity != m.identity || count != shards) {
            throw SimError(path + ": results of another sweep (" + identity + ")");
        }
        if (shards_seen[shard]) throw SimError(path + ": shard " + std::to_string(shard) + " given twice");
        shards_seen[shard] = true;
        m.result.points += points;
        // A sum over the shards, so it is host time spent and not time elapsed when they ran side
        // by side.
        m.result.host_seconds += host;
    }
    for (auto& [key, c] : cuts) m.result.cuts.push_back(std::move(c));
    // Missing shards only give a note on stderr; the merged part is still returned.
    if (shards_seen.size() != shards)
        std::fprintf(stderr, "trelvan-sim sweep: %zu of %u shards merged\n", shards_seen.size(), shards);
    return m;
}

// ---- the table --------------------------------------------------------------

void print_sweep(std::FILE* out, const std::string& tmpl, const SweepResult& r, unsigned jobs, bool list_all) {
    std::fprintf(out, "eflash operations in the run: %" PRIu64 " (%" PRIu64 " programs, %" PRIu64 " page erases, %" PRIu64
                      " chip erases) in %.6f s virtual\n",
                 r.operations, r.programs, r.page_erases, r.chip_erases, r.virtual_seconds);
    std::fprintf(out, "cut points: %" PRIu64 ", cuts: %zu\n\n", r.points, r.cuts.size());
    std::map<std::string, std::pair<unsigned, unsigned>> by_mode;  // cuts, failures
    std::vector<std::string> order;
    // A cut between operations counts as idle, whatever its mode, since there was nothing for the
    // mode to act on.
    auto label = [](const CutResult& c) { return c.in_flight ? std::string(cut_mode_name(c.mode)) : std::string("idle"); };
    double host = 0;
    unsigned fails = 0;
    for (const CutResult& c : r.cuts) {
        std::string l = label(c);
        // Asked before by_mode[l] creates the entry, so each label enters the order once.
        if (!by_mode.contains(l)) order.push_back(l);
        auto& e = by_mode[l];
        ++e.first;
        if (!c.pass) ++e.second, ++fails;
        host += c.host_seconds;
    }
    std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        auto rank = [](const std::string& s) {
            auto m = parse_cut_mode(s);
            // "idle" is not a cut mode, so it gets 99 and comes last in the table.
            return m ? int(*m) : 99;
        };
        return rank(a) < rank(b);
    });
    std::fprintf(out, "%-12s %8s %8s %8s\n", "mode", "cuts", "pass", "fail");
    for (const std::string& l : order)
        std::fprintf(out, "%-12s %8u %8u %8u\n", l.c_str(), by_mode[l].first, by_mode[l].first - by_mode[l].second,
                     by_mode[l].second);
    std::fprintf(out, "%-12s %8zu %8zu %8u\n\n", "all", r.cuts.size(), r.cuts.size() - fails, fails);
    if (!r.cuts.empty()) {
        // The average uses the time measured for each cut, while the rate below divides by the
        // host time of the whole sweep. With jobs 0 the rate line is left out.
        std::fprintf(out, "host time per cut (restore, cut, reboot, judge): %.2f ms\n", 1e3 * host / double(r.cuts.size()));
        if (jobs > 0 && r.host_seconds > 0)
            std::fprintf(out, "sweep: %.2f s host on %u process%s, %.1f cuts/s\n", r.host_seconds, jobs,
                         jobs == 1 ? "" : "es", double(r.cuts.size()) / r.host_seconds);
    }
    auto describe = [](const CutResult& c) {
        char buf[160];
        if (c.in_flight)
            std::snprintf(buf, sizeof buf, "op %" PRIu64 " (%s at 0x%08x) %s", c.op.number, eflash_op_name(c.op.kind),
                          c.op.addr, cut_mode_name(c.mode));
        else std::snprintf(buf, sizeof buf, "cycle %" PRIu64 " (between operations)", c.cut_cycle);
        return std::string(buf);
    };
    if (list_all) {
        std::fprintf(out, "\n%-48s %-6s %s\n", "cut", "result", "verdict; last console line");
        for (const CutResult& c : r.cuts)
            std::fprintf(out, "%-48s %-6s %s; %s\n", describe(c).c_str(), c.pass ? "pass" : "FAIL", c.verdict.c_str(),
                         c.last_line.c_str());
    }
    if (fails) {
        std::fprintf(out, "\nfailing cuts, each with the command line that runs it again from reset:\n");
        for (const CutResult& c : r.cuts) {
            if (c.pass) continue;
            // The command is built from the template passed in, not from a SweepConfig, so merged
            // results can print it too.
            std::fprintf(out, "  %s: %s (exit status %d); last line: %s\n    %s\n", describe(c).c_str(),
                         c.verdict.c_str(), c.status, c.last_line.c_str(), fill_template(tmpl, c.spec).c_str());
        }
    }
}

}  // namespace trelvan::sim
