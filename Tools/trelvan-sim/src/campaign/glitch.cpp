/*
 * Injects single faults into a simulated board, a skipped instruction or a flipped bit, and sorts
 * the runs by how they end. A spec converts to text and back, so a glitch from a campaign can be
 * replayed by a single run. A campaign runs clean to the chosen function, then steps through it
 * one instruction at a time. At selected steps it saves the board, runs the glitches to their end
 * and restores the board. With several jobs, each walks the same window, takes its own share of
 * the points and returns text lines, which are merged and sorted.
 */
#include "glitch.h"

#include <cxxabi.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "common.h"
#include "pool.h"
#include "sweep.h"
#include "trelvan/sim/board_state.h"
#include "trelvan/sim/elf.h"

namespace trelvan::sim {

namespace {

using Clock = std::chrono::steady_clock;

// GlitchSpec::reg indexes this table and kRegIds alike, so both must keep the same order. pc has
// to stay last: the random draw in glitch_at takes the first 15 entries to leave it out.
constexpr const char* kRegNames[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                     "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
constexpr int kRegIds[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
                           UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                           UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

// The whole string must be consumed: "0x1F" gives 31, while "12z", "-1", an empty string and a
// value past 64 bits all throw. A bare "0x" is too short to count as hexadecimal, so it is read as
// decimal, stops at the x and throws too.
uint64_t parse_u64(const std::string& v, const std::string& what) {
    uint64_t n = 0;
    int base = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') ? 16 : 10;
    const char* b = v.data() + (base == 16 ? 2 : 0);
    auto [p, ec] = std::from_chars(b, v.data() + v.size(), n, base);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size())
        throw SimError("--inject: " + what + " '" + v + "' is not a number");
    return n;
}

// Fixed width with the 0x prefix, so that parse_u64 reads back what format_glitch writes: 0x800
// becomes "0x00000800".
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// A function's name without namespaces, template arguments, parameters or
// return type ("crypt_security"), for the campaign's lines.
std::string short_name(const std::string& name) {
    // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. A name that is not
    // a mangled C++ one, such as a plain C function's, fails here and is returned unchanged.
    int st = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &st), std::free);
    if (st != 0 || !d) return name;
    std::string text = d.get();
    // This must go before the scan below, which would take the parenthesis of "(anonymous
    // namespace)" for the start of the parameters. 23 is the length of the erased text.
    for (size_t at; (at = text.find("(anonymous namespace)::")) != std::string::npos;) text.erase(at, 23);
    std::string out;
    int depth = 0;
    // Copies what lies outside angle brackets up to the parameter list. "void ns::run<int>(int)"
    // leaves "void ns::run"; the cut after the last space drops the return type and the cut after
    // the last "::" leaves "run".
    for (char c : text) {
        if (c == '(' && depth == 0) break;
        if (c == '<') ++depth;
        else if (c == '>') --depth;
        else if (depth == 0) out += c;
    }
    size_t space = out.find_last_of(' ');
    if (space != std::string::npos) out = out.substr(space + 1);
    size_t colon = out.rfind("::");
    return colon == std::string::npos ? out : out.substr(colon + 2);
}

// Scrambles all 64 bits so that neighbouring points draw unrelated registers and bits. It is a
// pure function of x, which keeps every draw repeatable.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

// Items may come in any order, so the checks that need the whole text, such as count= going only
// with pc=, wait until after the loop. "pc=0x1234,count=3,skip" skips the instruction at 0x1234 on
// its third arrival.
GlitchSpec parse_glitch(const std::string& text) {
    GlitchSpec g;
    bool placed = false, what = false, count_given = false;
    for (const std::string& item : split(text, ',')) {
        if (item == "skip") {
            if (what) throw SimError("--inject: give one of skip, flip=");
            what = true;
            g.what = GlitchSpec::What::Skip;
            continue;
        }
        size_t eq = item.find('=');
        if (eq == std::string::npos) throw SimError("--inject: '" + item + "' is not KEY=VALUE (keys: cycle, pc, count, flip; or skip)");
        std::string key = item.substr(0, eq), v = item.substr(eq + 1);
        if (key == "cycle" || key == "pc") {
            if (placed) throw SimError("--inject: give one of cycle=, pc=");
            placed = true;
            if (key == "cycle") {
                g.at = GlitchSpec::At::Cycle;
                g.cycle = parse_u64(v, "cycle");
            } else {
                g.at = GlitchSpec::At::Pc;
                uint64_t pc = parse_u64(v, "pc");
                // run_with_glitch compares the stop's PC with this value exactly, and breakpoints
                // are kept with bit 0 clear, so an odd address could never match.
                if (pc > UINT32_MAX || (pc & 1)) throw SimError("--inject: pc=" + v + " is not an instruction address");
                g.pc = uint32_t(pc);
            }
        } else if (key == "count") {
            g.count = parse_u64(v, "count");
            // The hit counter is incremented before it is compared, so its first value is 1 and a
            // count of 0 would never be reached.
            if (g.count == 0) throw SimError("--inject: count counts from 1");
            count_given = true;
        } else if (key == "flip") {
            if (what) throw SimError("--inject: give one of skip, flip=");
            what = true;
            auto f = split(v, ':');
            if (f.size() == 2) {
                auto it = std::find(std::begin(kRegNames), std::end(kRegNames), f[0]);
                if (it == std::end(kRegNames))
                    throw SimError("--inject: flip=" + v + ": " + f[0] + " is not a core register (r0-r12, sp, lr, pc)");
                g.what = GlitchSpec::What::FlipReg;
                g.reg = int(it - std::begin(kRegNames));
                g.bit = unsigned(parse_u64(f[1], "bit"));
                if (g.bit > 31) throw SimError("--inject: a register has bits 0 to 31");
            } else if (f.size() == 3 && (f[0] == "sram" || f[0] == "eflash")) {
                bool sram = f[0] == "sram";
                g.what = sram ? GlitchSpec::What::FlipSram : GlitchSpec::What::FlipEflash;
                uint64_t addr = parse_u64(f[1], "address");
                // The range is checked on the 64-bit value, before the cast below, so an address
                // past 32 bits is refused instead of wrapping into the memory.
                if (sram ? !in_sram(addr, 1) : !in_eflash(addr, 1))
                    throw SimError("--inject: " + f[1] + " is outside the " + f[0]);
                g.addr = uint32_t(addr);
                g.bit = unsigned(parse_u64(f[2], "bit"));
                if (g.bit > 7) throw SimError("--inject: a byte has bits 0 to 7");
            } else {
                throw SimError("--inject: flip=REG:BIT, flip=sram:ADDR:BIT or flip=eflash:ADDR:BIT, not flip=" + v);
            }
        } else {
            throw SimError("--inject: unknown key '" + key + "' (keys: cycle, pc, count, flip; or skip)");
        }
    }
    if (!placed) throw SimError("--inject: say when: cycle=C or pc=ADDR[,count=N]");
    if (!what) throw SimError("--inject: say what: skip or flip=...");
    if (count_given && g.at != GlitchSpec::At::Pc) throw SimError("--inject: count= goes with pc=");
    return g;
}

// The inverse of parse_glitch. The text must stay free of spaces: parse_result_line reads it as
// one word, and the printed command lines pass it as one unquoted argument.
std::string format_glitch(const GlitchSpec& g) {
    std::string s = g.at == GlitchSpec::At::Cycle ? "cycle=" + std::to_string(g.cycle)
                                                  : "pc=" + hex(g.pc) + ",count=" + std::to_string(g.count);
    switch (g.what) {
        case GlitchSpec::What::Skip: return s + ",skip";
        case GlitchSpec::What::FlipReg: return s + ",flip=" + kRegNames[g.reg] + ":" + std::to_string(g.bit);
        case GlitchSpec::What::FlipSram: return s + ",flip=sram:" + hex(g.addr) + ":" + std::to_string(g.bit);
        case GlitchSpec::What::FlipEflash: return s + ",flip=eflash:" + hex(g.addr) + ":" + std::to_string(g.bit);
    }
    return s;
}

void apply_glitch(Board& b, const GlitchSpec& g) {
    switch (g.what) {
        case GlitchSpec::What::Skip: {
            // The instruction at PC does not execute; inside an IT block the IT
            // state moves on as if it had.
            uint32_t pc = b.pc();
            uint16_t h = b.halfword(pc);
            // In Thumb code a first halfword whose top five bits are 0x1D or more starts a 4-byte
            // instruction: 0xF000 >> 11 is 0x1E, so 4 bytes, while 0xE7FE >> 11 is 0x1C, so 2.
            uint32_t len = (h >> 11) >= 0x1D ? 4 : 2;
            uint32_t xpsr = b.reg(UC_ARM_REG_XPSR);
            // xPSR holds the IT state in two pieces: bits 26:25 are its low two bits and bits
            // 15:10 its upper six.
            uint32_t it = ((xpsr >> 25) & 3) | (((xpsr >> 10) & 0x3F) << 2);
            if (it) {
                // One step of the IT state: the top three bits stay and the low five shift left,
                // until the low three are zero and the block ends. For ITT EQ it goes 0x04, 0x08,
                // 0. Without this step the condition meant for the skipped instruction would fall
                // on the next one.
                it = (it & 7) == 0 ? 0 : (it & 0xE0) | ((it << 1) & 0x1F);
                xpsr = (xpsr & ~((3u << 25) | (0x3Fu << 10))) | ((it & 3) << 25) | ((it >> 2) << 10);
                b.set_reg(UC_ARM_REG_XPSR, xpsr);
            }
            b.set_reg(UC_ARM_REG_PC, pc + len);
            break;
        }
        case GlitchSpec::What::FlipReg:
            b.set_reg(kRegIds[g.reg], b.reg(kRegIds[g.reg]) ^ (1u << g.bit));
            break;
        case GlitchSpec::What::FlipSram: {
            uint8_t v = 0;
            b.read_mem(g.addr, &v, 1);
            v ^= uint8_t(1u << g.bit);
            b.write_mem(g.addr, &v, 1);
            break;
        }
        case GlitchSpec::What::FlipEflash:
            b.eflash()[g.addr] ^= uint8_t(1u << g.bit);
            // The engine may hold code translated from the old byte; as in Board::restore, the
            // change has to be reported after the bytes are written.
            b.eflash_changed(g.addr, 1);
            break;
    }
}

// Runs until the board stops for a reason other than the glitch's own stop. applied stays false
// when the run ends before the cycle or the wanted arrival is reached, so the caller can tell a
// glitch without effect from one that never happened.
RunResult run_with_glitch(Board& b, const GlitchSpec& g, bool& applied) {
    applied = false;
    // At a cycle: a timer there asks for a stop at that boundary (after any
    // exception entry), as the campaign's steps stop.
    auto due = std::make_shared<bool>(false);
    uint64_t hits = 0;
    if (g.at == GlitchSpec::At::Cycle) {
        b.schedule(g.cycle, [due, &b] {
            *due = true;
            b.set_instruction_budget(0);
        });
    } else {
        b.add_breakpoint(g.pc);
    }
    for (;;) {
        RunResult r = b.run();
        // Both tests are needed: an instruction limit without due belongs to the caller's own
        // budget and is returned. The zero budget set by the timer must be cleared before going
        // on, or the next run would stop at once.
        if (!applied && *due && r.reason == StopReason::InstructionLimit) {
            b.clear_instruction_budget();
            apply_glitch(b, g);
            applied = true;
            continue;
        }
        if (!applied && g.at == GlitchSpec::At::Pc && r.reason == StopReason::BreakpointHit && r.pc == g.pc) {
            // With count=3 the first two arrivals just resume, and the third is changed before the
            // instruction at pc executes. Resuming does not stop on the same arrival again,
            // because debug_stop remembers the instruction count and PC of its last stop.
            if (++hits == g.count) {
                b.remove_breakpoint(g.pc);
                apply_glitch(b, g);
                applied = true;
            }
            continue;
        }
        if (!applied && g.at == GlitchSpec::At::Pc) b.remove_breakpoint(g.pc);
        return r;
    }
}

// ---- campaigns ----------------------------------------------------------------

const char* glitch_kind_name(GlitchKind k) { return k == GlitchKind::Skip ? "skip" : "flip-reg"; }

const char* glitch_outcome_name(GlitchOutcome o) {
    switch (o) {
        case GlitchOutcome::NoEffect: return "no effect";
        case GlitchOutcome::Detected: return "detected";
        case GlitchOutcome::Silent: return "silent";
        case GlitchOutcome::Crash: return "crash";
    }
    return "?";
}

namespace {

// The fields and their order must match parse_result_line. The line starts with the point's
// digits, which sets it apart from the "#" line each job sends first.
std::string result_line(const GlitchResult& g) {
    std::ostringstream s;
    s << g.point << '\t' << int(g.kind) << '\t' << g.pc << '\t' << int(g.outcome) << '\t' << g.status << '\t'
      << g.host_seconds << '\t' << format_glitch(g.spec) << '\t' << g.verdict;  // the verdict last: it may hold tabs
    return s.str();
}

GlitchResult parse_result_line(const std::string& line) {
    std::istringstream s(line);
    GlitchResult g;
    int kind = 0, outcome = 0;
    std::string spec;
    if (!(s >> g.point >> kind >> g.pc >> outcome >> g.status >> g.host_seconds >> spec))
        throw SimError("glitch process: not a result line");
    g.kind = GlitchKind(kind);
    g.outcome = GlitchOutcome(outcome);
    g.spec = parse_glitch(spec);
    // The stream now stands at the tab after the spec. getline takes the rest with spaces and tabs
    // intact, and only that one separator is removed.
    std::getline(s, g.verdict);
    if (!g.verdict.empty() && g.verdict[0] == '\t') g.verdict.erase(0, 1);
    return g;
}

// The board must already stand at the point, as its current cycle becomes the trigger with which
// run_with_glitch can replay this glitch. The draw depends only on seed and point, so splitting
// the work into shards or jobs does not change it.
GlitchSpec glitch_at(const Board& b, uint64_t point, GlitchKind kind, uint64_t seed) {
    GlitchSpec g;
    g.at = GlitchSpec::At::Cycle;
    g.cycle = b.cycles();
    if (kind == GlitchKind::Skip) return g;
    // A register of r0-r12, sp, lr and a bit, drawn from the seed and the point.
    uint64_t x = mix(seed ^ ((point + 1) * 0xD1B54A32D192ED03ull));
    g.what = GlitchSpec::What::FlipReg;
    // Register and bit come from different parts of x: for x = 0x250011, x % 15 is 9, so r9, and x
    // >> 16 is 37, so bit 5.
    g.reg = int(x % 15);
    g.bit = unsigned((x >> 16) % 32);
    return g;
}

}  // namespace

// Ends in --inject, so that print_glitch_campaign can complete the command with a space and the
// formatted spec.
std::string glitch_reproduce_prefix(const GlitchCampaignConfig& c) {
    std::ostringstream s;
    s << "trelvan-sim run " << shell_quote(c.image) << " --seed " << c.board.seed;
    if (c.board.strict_eflash) s << " --strict-eflash";
    s << " --time-limit " << c.time_limit << " --inject";
    return s.str();
}

namespace {

// The points p of this shard with (p / shards) % jobs == job, in this process.
GlitchCampaignResult run_glitch_part(const GlitchCampaignConfig& cfg, unsigned job, unsigned jobs) {
    if (cfg.kinds.empty()) throw SimError("sweep: no glitch kind");
    // stride and shards are divisors in the stepping loop, so zero must be refused here; shard
    // counts from 1, while job counts from 0.
    if (cfg.stride == 0) throw SimError("sweep: a stride of 0");
    if (cfg.shards == 0 || cfg.shard == 0 || cfg.shard > cfg.shards) throw SimError("sweep: --shard I/N with 1 <= I <= N");
    auto t0 = Clock::now();
    ElfImage image(cfg.image);
    auto sym = image.find(cfg.symbol);
    if (!sym || !sym->function) throw SimError(cfg.image + ": no function named " + cfg.symbol);
    // A Thumb function's symbol has bit 0 set; the instruction address does not.
    const uint32_t entry = sym->value & ~1u;

    Board board(cfg.board);
    board.trace().enabled = false;
    board.load(image);
    board.reset();
    board.set_time_limit(cfg.time_limit);
    board.set_host_time_limit(cfg.host_time_limit);
    board.add_breakpoint(entry);
    RunResult r = board.run();
    // Board::restore leaves breakpoints alone, so one left here would stop a glitched run at a
    // later call of the function and have it counted as a crash.
    board.remove_breakpoint(entry);
    if (r.reason != StopReason::BreakpointHit) throw SimError(cfg.symbol + " was never called: " + r.message);
    // Stop again where the campaign's steps stop: after any exception entry.
    board.set_instruction_budget(0);
    board.run();
    board.clear_instruction_budget();
    // Taken before the function's first instruction, since its code may change both LR and SP;
    // together they decide when the window ends.
    const uint32_t ret = board.reg(UC_ARM_REG_LR) & ~1u, sp0 = board.reg(UC_ARM_REG_SP);

    // Compares the full exit status, while g.status holds the one clamped by run_status: an exit
    // with 300 gives status 255 but the verdict "exit 300". The expected exit is tested first, so
    // it wins if both configured codes are equal. Any end other than an exit, a time limit
    // included, is a crash.
    auto classify = [&](const RunResult& end, GlitchResult& g) {
        g.status = run_status(end);
        if (end.reason == StopReason::Exit) {
            g.verdict = "exit " + std::to_string(end.status);
            g.outcome = end.status == cfg.expect_exit     ? GlitchOutcome::NoEffect
                        : end.status == cfg.detected_exit ? GlitchOutcome::Detected
                                                          : GlitchOutcome::Silent;
        } else {
            g.verdict = end.reason == StopReason::TimeLimit ? "time limit" : end.message;
            g.outcome = GlitchOutcome::Crash;
        }
    };
    auto glitch_all = [&](const BoardState& state, uint64_t point) {
        std::vector<GlitchResult> out;
        for (GlitchKind kind : cfg.kinds) {
            auto t = Clock::now();
            // Each kind starts from the same saved state, so the glitches of one point do not add
            // up.
            board.restore(state);
            board.clear_instruction_budget();
            GlitchResult g;
            g.point = point;
            g.kind = kind;
            g.pc = board.pc();
            // The PC and the cycle in the spec are read from the restored board, so both come
            // after restore and before apply_glitch, which may move the PC.
            g.spec = glitch_at(board, point, kind, cfg.board.seed);
            apply_glitch(board, g.spec);
            classify(board.run(), g);
            g.host_seconds = std::chrono::duration<double>(Clock::now() - t).count();
            out.push_back(std::move(g));
        }
        return out;
    };

    GlitchCampaignResult res;
    res.window_start_cycle = board.cycles();
    uint64_t i = 0;
    for (;; ++i) {
        // The stack grows down, so an SP below sp0 means that the return address was reached in a
        // deeper, nested call, and the window goes on. i > 0 keeps the test from ending the window
        // before its first step.
        if (i > 0 && board.pc() == ret && board.reg(UC_ARM_REG_SP) >= sp0) break;  // returned
        uint64_t p = i / cfg.stride;
        // Shards split the points first, then jobs split the shard. With stride 2, shard 2 of 3
        // and 2 jobs, i = 8 gives p = 4: 4 % 3 is 1, this shard, and 4 / 3 % 2 is 1, the second
        // job. i = 2 gives p = 1 and goes to the first job.
        if (i % cfg.stride == 0 && p % cfg.shards == cfg.shard - 1 && (p / cfg.shards) % jobs == job) {
            BoardState state = board.save();
            for (GlitchResult& g : glitch_all(state, i)) res.glitches.push_back(std::move(g));
            // Puts the clean run back where it was, so that the stepping goes on as if no glitch
            // had run.
            board.restore(state);
        }
        board.set_instruction_budget(1);
        r = board.run();
        board.clear_instruction_budget();
        if (r.reason != StopReason::InstructionLimit)
            throw SimError("the run ended inside " + cfg.symbol + " without a glitch: " + r.message);
    }
    // The number of instructions stepped before the return, the same in every job because each one
    // steps the full window whatever its share.
    res.window = i;
    // Finishes the clean run. Its exit status is the reference behind "no effect", so if it is not
    // the expected one the results are dropped by throwing.
    r = board.run();
    if (r.reason != StopReason::Exit || r.status != cfg.expect_exit)
        throw SimError("the image does not exit with " + std::to_string(cfg.expect_exit) + " without a glitch: " +
                       r.message);
    res.host_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return res;
}

}  // namespace

GlitchCampaignResult run_glitch_campaign(const GlitchCampaignConfig& cfg) {
    GlitchCampaignResult res;
    if (cfg.jobs <= 1) {
        res = run_glitch_part(cfg, 0, 1);
    } else {
        auto t0 = Clock::now();
        CampaignPool pool(cfg.jobs);
        std::vector<std::string> lines;
        for (unsigned job = 0; job < cfg.jobs; ++job)
            pool.submit("glitch job " + std::to_string(job + 1), lines, [&cfg, job] {
                GlitchCampaignResult part = run_glitch_part(cfg, job, cfg.jobs);
                // The window's length and start cycle travel ahead of the results. All jobs send
                // the same pair, so it does not matter which one is read last.
                std::vector<std::string> out{"#" + std::to_string(part.window) + " " + std::to_string(part.window_start_cycle)};
                for (const GlitchResult& g : part.glitches) out.push_back(result_line(g));
                return out;
            });
        pool.finish(lines);
        for (const std::string& l : lines) {
            if (l[0] != '#') {
                res.glitches.push_back(parse_result_line(l));
                continue;
            }
            std::istringstream head(l.substr(1));
            head >> res.window >> res.window_start_cycle;
        }
        // Elapsed time of the whole campaign, not the sum over the jobs.
        res.host_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // Points are dealt out to the jobs in turn, so joined results are not in point order. Sorting
    // by point and kind gives the same listing for any number of jobs.
    std::sort(res.glitches.begin(), res.glitches.end(), [](const GlitchResult& a, const GlitchResult& b) {
        return a.point != b.point ? a.point < b.point : a.kind < b.kind;
    });
    return res;
}

void print_glitch_campaign(std::FILE* out, const GlitchCampaignConfig& cfg, const GlitchCampaignResult& r,
                           bool list_all) {
    ElfImage image(cfg.image);
    std::fprintf(out, "glitch window: %s, %" PRIu64 " instructions from cycle %" PRIu64 "; %zu glitches\n\n",
                 cfg.symbol.c_str(), r.window, r.window_start_cycle, r.glitches.size());
    std::fprintf(out, "%-10s %9s %10s %9s %7s %7s\n", "glitch", "glitches", "no effect", "detected", "silent", "crash");
    std::map<int, std::array<unsigned, 5>> rows;  // by kind; -1: all
    // Each glitch counts in its kind's row and in row -1. Column 0 is the total and column 1 +
    // outcome the outcome, which ties the enum's order to the printed headings: a silent one
    // raises columns 0 and 3.
    for (const GlitchResult& g : r.glitches)
        for (int k : {int(g.kind), -1}) ++rows[k][0], ++rows[k][1 + int(g.outcome)];
    for (auto& [k, n] : rows) {
        if (k < 0) continue;
        std::fprintf(out, "%-10s %9u %10u %9u %7u %7u\n", glitch_kind_name(GlitchKind(k)), n[0], n[1], n[2], n[3], n[4]);
    }
    // Indexing creates a row of zeros when there were no glitches, and the percentages below guard
    // against that total. With 10 injected, 3 detected, 1 silent and 2 crashed, they read 30.0% of
    // all and 75.0% of the 4 that changed the result.
    auto& all = rows[-1];
    std::fprintf(out, "%-10s %9u %10u %9u %7u %7u\n", "all", all[0], all[1], all[2], all[3], all[4]);
    unsigned changed = all[2] + all[3];  // the result changed: detected or silent
    std::fprintf(out, "\ndetected: %u of %u injected (%.1f%%); of the %u that changed the result, %.1f%% detected, %u silent\n",
                 all[2], all[0], all[0] ? 100.0 * all[2] / all[0] : 0.0, changed,
                 changed ? 100.0 * all[2] / changed : 0.0, all[3]);
    double host = 0;
    // Summed over all jobs, so with several processes the mean per glitch times their number can
    // exceed the campaign's elapsed time.
    for (const auto& g : r.glitches) host += g.host_seconds;
    if (!r.glitches.empty())
        std::fprintf(out, "host time per glitch: %.2f ms; campaign: %.2f s on %u process%s\n",
                     1e3 * host / double(r.glitches.size()), r.host_seconds, cfg.jobs, cfg.jobs == 1 ? "" : "es");
    std::string prefix = glitch_reproduce_prefix(cfg);
    bool header = false;
    for (const GlitchResult& g : r.glitches) {
        if (!list_all && g.outcome != GlitchOutcome::Silent) continue;
        // Printed with the first listed glitch, so an empty list leaves no heading behind.
        if (!header) {
            std::fprintf(out, list_all ? "\nevery glitch:\n" : "\nsilent glitches, each with its command line:\n");
            header = true;
        }
        std::string fn = short_name(image.function_at(g.pc));
        std::fprintf(out, "  %s at %s (%s) in %s: %s, %s\n    %s %s\n", glitch_kind_name(g.kind), hex(g.pc).c_str(),
                     format_glitch(g.spec).c_str(), fn.empty() ? "?" : fn.c_str(), glitch_outcome_name(g.outcome),
                     g.verdict.c_str(), prefix.c_str(), format_glitch(g.spec).c_str());
    }
}

}  // namespace trelvan::sim
