/*
 * Reads and writes the text form of a power cut, arms the cut on a board and brings the board up
 * again afterwards. A cut by operation number is handed to the eflash controller, which counts the
 * operations, while a cut by time or cycle goes to the board. The order of use is arm_power_cut(),
 * a run that ends at the cut, then power_on_reset() and another run. describe_last_cut() combines
 * the board's cut cycle with the controller's record of the operation it hit.
 */
#include "power_cut.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "common.h"
#include "rcc.h"

namespace trelvan::sim {

namespace {

constexpr uint32_t kResetCausePowerOn = 1u << 10;  // RSR bit 10, pwr

// from_chars takes no leading space, plus or minus sign for an unsigned value, and reports
// overflow as an error. It stops quietly at the first odd character, so the end pointer is checked
// too: "12x" yields 12 but leaves the x unread and is refused.
uint64_t parse_count(const std::string& key, const std::string& v) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size())
        throw SimError("--power-cut: " + key + "=" + v + " is not a whole number");
    return n;
}

// The range is [lo, hi], or [lo, hi) with hi_open: fraction=1 is refused while time=1e6 is
// accepted. stod also reads "inf" and "nan", hence the isfinite test; when it throws, used stays 0
// and the length test refuses the text.
double parse_real(const std::string& key, const std::string& v, double lo, double hi, bool hi_open) {
    double d = 0;
    size_t used = 0;
    try {
        d = std::stod(v, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (v.empty() || used != v.size() || !std::isfinite(d) || d < lo || d > hi || (hi_open && d == hi)) {
        std::ostringstream s;
        s << "--power-cut: " << key << "=" << v << " must be a number in [" << lo << ", " << hi << (hi_open ? ")" : "]");
        throw SimError(s.str());
    }
    return d;
}

// Shortest text that reads back as the same double.
std::string exact(double d) {
    char buf[40];
    // 17 significant digits are enough for a double to read back unchanged, so the last pass is
    // good even without the break. 0.5 stops at one digit, 0.25 at two.
    for (int prec = 1; prec <= 17; ++prec) {
        std::snprintf(buf, sizeof buf, "%.*g", prec, d);
        if (std::stod(buf) == d) break;
    }
    return buf;
}

}  // namespace

PowerCutSpec parse_power_cut(const std::string& text) {
    PowerCutSpec s;
    bool placed = false;
    bool fraction_given = false;
    for (const std::string& item : split(text, ',')) {
        if (item == "reboot") {
            s.reboot = true;
            continue;
        }
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            throw SimError("--power-cut: '" + item + "' is not KEY=VALUE (keys: op, fraction, time, cycle, mode; flag: reboot)");
        std::string key = item.substr(0, eq), v = item.substr(eq + 1);
        // Shared by the three keys that say where, so a second one is refused, even the same key
        // again.
        auto place = [&](PowerCutSpec::At at) {
            if (placed) throw SimError("--power-cut: give one of op=, time=, cycle=");
            placed = true;
            s.at = at;
        };
        if (key == "op") {
            place(PowerCutSpec::At::Operation);
            s.operation = parse_count(key, v);
            if (s.operation == 0) throw SimError("--power-cut: op counts from 1");
        } else if (key == "time") {
            place(PowerCutSpec::At::Seconds);
            s.seconds = parse_real(key, v, 0, 1e6, false);
        } else if (key == "cycle") {
            place(PowerCutSpec::At::Cycle);
            s.cycle = parse_count(key, v);
        } else if (key == "fraction") {
            s.fraction = parse_real(key, v, 0, 1, true);
            fraction_given = true;
        } else if (key == "mode") {
            auto m = parse_cut_mode(v);
            if (!m) throw SimError("--power-cut: mode=" + v + " is not one of not-started, done, torn-some, torn-most");
            s.mode = *m;
        } else {
            throw SimError("--power-cut: unknown key '" + key + "' (keys: op, fraction, time, cycle, mode; flag: reboot)");
        }
    }
    if (!placed) throw SimError("--power-cut: say where: op=N, time=SECONDS or cycle=C");
    // Checked after the loop because the keys may come in any order, and fraction= may stand
    // before op=.
    if (fraction_given && s.at != PowerCutSpec::At::Operation) throw SimError("--power-cut: fraction= goes with op=");
    return s;
}

std::string format_power_cut(const PowerCutSpec& s) {
    std::string out;
    switch (s.at) {
        case PowerCutSpec::At::Operation:
            out = "op=" + std::to_string(s.operation) + ",fraction=" + exact(s.fraction);
            break;
        case PowerCutSpec::At::Seconds: out = "time=" + exact(s.seconds); break;
        case PowerCutSpec::At::Cycle: out = "cycle=" + std::to_string(s.cycle); break;
    }
    out += std::string(",mode=") + cut_mode_name(s.mode);
    if (s.reboot) out += ",reboot";
    return out;
}

Efc& efc_of(Board& board) {
    Efc* efc = board.find<Efc>();
    if (!efc) throw SimError("the board has no eflash controller model");
    return *efc;
}

// The controller's earlier cut and its record are dropped before the new cut is set, so that a
// later last_cut() cannot report an old one.
void arm_power_cut(Board& board, const PowerCutSpec& s) {
    Efc& efc = efc_of(board);
    efc.set_cut_mode(s.mode);
    efc.forget_cut();
    efc.clear_power_cut();
    switch (s.at) {
        case PowerCutSpec::At::Operation: efc.cut_power_at_operation(s.operation, s.fraction); break;
        case PowerCutSpec::At::Seconds: board.cut_power_at_seconds(s.seconds); break;
        case PowerCutSpec::At::Cycle: board.cut_power_at(s.cycle); break;
    }
}

void power_on_reset(Board& board) {
    efc_of(board).clear_power_cut();
    // The RCC model is optional here, unlike the eflash controller, for which efc_of() throws.
    if (Rcc* rcc = board.find<Rcc>()) rcc->set_reset_cause(kResetCausePowerOn);
    board.power_on();
}

std::string describe_last_cut(Board& board) {
    const auto& cut = efc_of(board).last_cut();
    std::ostringstream s;
    s << "power cut at cycle " << board.power_cut_cycle();
    if (!cut || !cut->in_flight) {
        s << ", between eflash operations";
        return s.str();
    }
    const EflashOp& op = cut->op;
    char addr[16];
    std::snprintf(addr, sizeof addr, "0x%08x", op.addr);
    // The offset counts from the operation's start: started at cycle 1000 and cut at 1250, it
    // reads "250 cycles into". The amounts are bits for a program and bytes for the erases.
    s << ", " << (board.power_cut_cycle() - op.start) << " cycles into operation " << op.number << " ("
      << eflash_op_name(op.kind) << " at " << addr << "): " << cut_mode_name(cut->mode) << ", " << cut->changed
      << " of " << cut->of << (op.kind == EflashOpKind::Program ? " bits written" : " bytes erased");
    return s.str();
}

}  // namespace trelvan::sim
