/*
 * Turns the YAML nodes of a scenario into Step objects that run later against a Session.
 * parse_step splits a node into kind and value, finds the kind's row in kStepKinds, wraps the
 * value in an Args and calls that row's parser. The parser reads its arguments through getters
 * that record the keys asked for, then calls finish() to refuse the leftovers, so reads must come
 * before finish(). The Step it returns carries a closure holding copies of the values, and the
 * Session is not touched until that closure is called. Argument errors leave as ScenarioError with
 * file, line and kind.
 */
#include "scenario/steps.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace trelvan::sim::scenario {

namespace {

// Upper limit of duration(), in seconds after the unit is applied: "2000000ms" is 2000 s and
// passes, a bare "2000000" is refused.
constexpr double kMaxSeconds = 1e6;

// Makes text printable on one line for step summaries: control characters, DEL and bytes from 0x80
// become \xNN, so UTF-8 text shows as its single bytes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '"' || c == '\\') out += std::string("\\") + c;
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            char buf[8];
            // The cast through unsigned char stops sign extension: where char is signed, byte 0xE9
            // would otherwise print as FFFFFFE9 and not fit the four characters planned for.
            std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(static_cast<unsigned char>(c)));
            out += buf;
        } else out += c;
    }
    return out + "\"";
}

std::string seconds_arg(double s) {
    std::ostringstream o;
    o << s << " s";
    return o.str();
}

// ---- The kinds -------------------------------------------------------------

Step wait_serial(Args& a) {
    auto text = a.optional_text("text");
    auto regex = a.optional_text("regex");
    // Equal truth values mean both keys or neither. Past this line exactly one of the two
    // optionals is set, which the dereferences below depend on.
    if (bool(text) == bool(regex)) a.error("give either text or regex");
    int uart = a.uart();
    double timeout = a.timeout();
    a.finish();
    // std::function copies its captures along with the Step; the shared pointer lets those copies
    // use one compiled regex.
    std::shared_ptr<std::regex> re;
    try {
        // Compiled while parsing, so a bad pattern is reported at the step's line before anything
        // runs.
        re = std::make_shared<std::regex>(text ? literal_regex(*text) : *regex);
    } catch (const std::regex_error& e) {
        a.error("bad regex '" + *regex + "': " + e.what());
    }
    std::string what = text ? quoted(*text) : "/" + *regex + "/";
    return {a.kind(), a.kind() + " " + what, a.line(),
            [re, what, timeout, uart](Session& s) { s.wait_serial(*re, what, timeout, uart); }};
}

Step write_serial(Args& a) {
    // With both keys present, bytes is taken and text is never asked for, so finish() refuses it
    // as an unknown argument.
    std::string bytes = a.has("bytes") ? a.bytes("bytes") : a.text("text");
    int uart = a.uart();
    a.finish();
    return {a.kind(), a.kind() + " " + quoted(bytes), a.line(),
            [bytes, uart](Session& s) { s.write_serial(bytes, uart); }};
}

Step press(Args& a) {
    a.finish();
    return {a.kind(), a.kind(), a.line(), [](Session& s) { s.press(); }};
}

Step release(Args& a) {
    a.finish();
    return {a.kind(), a.kind(), a.line(), [](Session& s) { s.release(); }};
}

// Rethrows a failed name lookup as a ScenarioError, which adds the file, line and kind. error()
// does not return, so the catch path needs no value.
PinId pin_of(Args& a) {
    std::string name = a.text("pin");
    try {
        return pin_by_name(name);
    } catch (const SimError& e) {
        a.error(e.what());
    }
}

Step set_pin(Args& a) {
    PinId pin = pin_of(a);
    // "released" has to be tested before level(), which would refuse it. When value is absent this
    // is false and level() below reports the missing key.
    bool released = a.has("value") && a.optional_text("value") == "released";
    bool high = released ? false : a.level("value");
    a.finish();
    std::string what = a.kind() + " " + pin_label(pin) + (released ? " released" : high ? " high" : " low");
    return {a.kind(), what, a.line(), [pin, high, released](Session& s) {
                if (released) s.release_pin(pin);
                else s.set_pin(pin, high);
            }};
}

Step expect_pin(Args& a) {
    PinId pin = pin_of(a);
    bool high = a.level("value");
    a.finish();
    return {a.kind(), a.kind() + " " + pin_label(pin) + (high ? " high" : " low"), a.line(),
            [pin, high](Session& s) { s.expect_pin(pin, high); }};
}

Step wait_pin(Args& a) {
    PinId pin = pin_of(a);
    bool high = a.level("value");
    double timeout = a.timeout();
    a.finish();
    return {a.kind(), a.kind() + " " + pin_label(pin) + (high ? " high" : " low"), a.line(),
            [pin, high, timeout](Session& s) { s.wait_pin(pin, high, timeout); }};
}

Step delay(Args& a) {
    double seconds = a.duration("time");
    a.finish();
    return {a.kind(), a.kind() + " " + seconds_arg(seconds), a.line(), [seconds](Session& s) { s.run_for(seconds); }};
}

Step expect_eflash(Args& a) {
    auto symbol = a.optional_text("symbol");
    bool address = a.has("address");
    // Here equality means both or neither, as symbol is an optional and address a flag.
    if (bool(symbol) == address) a.error("give either address or symbol");
    uint32_t addr = address ? uint32_t(a.integer("address", 0, kEflashSize - 1)) : 0;
    int64_t offset = a.has("offset") ? a.integer("offset", 0, kEflashSize - 1) : 0;
    // The bools add up as integers, so 0 means none was given and 2 or 3 means a conflict.
    int given = a.has("bytes") + a.has("hex") + a.has("text");
    if (given != 1) a.error("give one of bytes, hex or text");
    std::string bytes;
    if (a.has("bytes")) bytes = a.bytes("bytes");
    else if (a.has("text")) bytes = a.text("text");
    else {
        std::string hex = a.text("hex");
        // White space between digits is dropped first, so "12 ab" and "12ab" both give the bytes
        // 0x12 0xAB.
        std::string digits;
        for (char c : hex)
            if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
        // The even length checked here is what lets the loop below take two characters at a time
        // without a short last pair.
        if (digits.empty() || digits.size() % 2) a.error("hex: an even number of hexadecimal digits, not '" + hex + "'");
        for (size_t i = 0; i < digits.size(); i += 2) {
            char* end = nullptr;
            std::string pair = digits.substr(i, 2);
            long v = std::strtol(pair.c_str(), &end, 16);
            if (*end) a.error("hex: '" + pair + "' is not a hexadecimal byte");
            bytes += char(v);
        }
    }
    // Catches an empty string or an empty list; empty hex was already refused above.
    if (bytes.empty()) a.error("no bytes to expect");
    a.finish();
    std::string where = symbol ? *symbol + (offset ? "+" + std::to_string(offset) : "") : [&] {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", unsigned(addr));
        return std::string(buf);
    }();
    std::string what = a.kind() + " " + where + " (" + std::to_string(bytes.size()) + " bytes)";
    return {a.kind(), what, a.line(), [symbol, addr, offset, bytes, what](Session& s) {
                // The symbol is looked up when the step runs, because parsing has no Session to
                // ask.
                uint32_t at = symbol ? s.symbol(*symbol).value + uint32_t(offset) : addr;
                s.expect_eflash(at, bytes, what);
            }};
}

Step expect_exit(Args& a) {
    // The bounds are those of a 32-bit int, so the cast loses nothing.
    int status = a.has("status") ? int(a.integer("status", -2147483648LL, 2147483647LL)) : 0;
    double timeout = a.timeout();
    a.finish();
    return {a.kind(), a.kind() + " " + std::to_string(status), a.line(),
            [status, timeout](Session& s) { s.expect_exit(status, timeout); }};
}

Step measure(Args& a) {
    a.finish();
    return {a.kind(), a.kind(), a.line(), [](Session& s) { s.start_measure(); }};
}

// A function's cycles since the measure step: in all, or in its dearest call.
Step expect_cycles(Args& a) {
    std::string function = a.text("function");
    bool per_call = a.has("per-call") && a.level("per-call");
    // The upper bound is INT64_MAX because integer() works in signed 64 bits; the lower bound 0
    // keeps the cast to unsigned from wrapping.
    uint64_t max = uint64_t(a.integer("max", 0, INT64_MAX));
    a.finish();
    Budget b{per_call ? Budget::CallCycles : Budget::TotalCycles, function, max};
    return {a.kind(), a.kind() + " " + function + (per_call ? " per call" : "") + " <= " + std::to_string(max), a.line(),
            [b](Session& s) { s.expect_budget(b); }};
}

Step expect_stack(Args& a) {
    uint64_t max = uint64_t(a.integer("max", 0, kSramSize));
    a.finish();
    Budget b{Budget::StackBytes, "", max};
    return {a.kind(), a.kind() + " <= " + std::to_string(max), a.line(), [b](Session& s) { s.expect_budget(b); }};
}

// The kinds, in the order the README lists them.
const std::vector<StepKind> kStepKinds = {
    {"wait-serial", "text", wait_serial},
    {"write-serial", "text", write_serial},
    {"press", nullptr, press},
    {"release", nullptr, release},
    {"set-pin", nullptr, set_pin},
    {"expect-pin", nullptr, expect_pin},
    {"wait-pin", nullptr, wait_pin},
    {"delay", "time", delay},
    {"expect-eflash", nullptr, expect_eflash},
    {"expect-exit", "status", expect_exit},
    {"measure", nullptr, measure},
    {"expect-cycles", nullptr, expect_cycles},
    {"expect-stack", "max", expect_stack},
};

// YAML marks count lines from 0 and hold a negative line when the position is unknown; the result
// counts from 1, with 0 for unknown.
int line_of(const YAML::Node& n) { return n.Mark().line >= 0 ? n.Mark().line + 1 : 0; }

}  // namespace

const std::vector<StepKind>& step_kinds() { return kStepKinds; }

// ---- Args ------------------------------------------------------------------

Args::Args(std::string file, std::string kind, const YAML::Node& value, const char* main_key, StepDefaults defaults,
           int line)
    : file_(std::move(file)), kind_(std::move(kind)), line_(line),
      defaults_(defaults) {
    // Covers both a bare kind such as "press" and a kind followed by nothing. The empty map lets
    // has() and finish() work without a special case.
    if (!value || value.IsNull()) {
        map_ = YAML::Node(YAML::NodeType::Map);
    } else if (value.IsMap()) {
        map_ = value;
    } else if (value.IsScalar() && main_key) {
        map_ = YAML::Node(YAML::NodeType::Map);
        // The short form becomes the long one: "delay: 2s" is stored as {time: 2s}, so parsers see
        // maps alone.
        map_[main_key] = value;
    } else {
        // Reached by lists, and by scalars for a kind without a main key. error() can be used here
        // because file, kind and line are set in the initializer list.
        error(main_key ? std::string("expects a value for ") + main_key + " or a map of arguments"
                       : "expects a map of arguments");
    }
}

void Args::error(const std::string& what) const {
    throw ScenarioError(file_ + ":" + std::to_string(line_) + ": " + kind_ + ": " + what);
}

void Args::error_at(const YAML::Node& node, const std::string& what) const {
    // A node without a position falls back to the step's own line.
    int line = line_of(node);
    throw ScenarioError(file_ + ":" + std::to_string(line ? line : line_) + ": " + kind_ + ": " + what);
}

// Does not mark the key as used: a parser that tests a key but never reads it leaves it for
// finish() to refuse.
bool Args::has(const char* key) const { return bool(map_[key]); }

YAML::Node Args::get(const char* key) {
    // The getters all pass through here, which makes used_ the full record that finish() compares
    // with.
    used_.insert(key);
    YAML::Node n = map_[key];
    if (!n) error(std::string("missing ") + key);
    return n;
}

std::string Args::text(const char* key) {
    YAML::Node n = get(key);
    // A key with nothing after it is null, not a scalar, and is refused; a quoted empty string
    // passes.
    if (!n.IsScalar()) error_at(n, std::string(key) + ": expected a string");
    return n.Scalar();
}

std::optional<std::string> Args::optional_text(const char* key) {
    // Absence gives nullopt, but a key that is present with a list or map is still an error.
    if (!has(key)) return std::nullopt;
    return text(key);
}

double Args::number(const char* key) {
    std::string s = text(key);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // *end catches trailing characters as in "3x", errno a value out of range, and isfinite the
    // "inf" and "nan" that strtod accepts.
    if (s.empty() || *end || errno || !std::isfinite(v)) error_at(map_[key], std::string(key) + ": not a number: '" + s + "'");
    return v;
}

// strtod stops at the unit and the rest is matched by name: "500ms" gives v 500, unit "ms", scale
// 1e-3 and a result of 0.5.
double Args::duration(const char* key) {
    std::string s = text(key);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    std::string unit = end;
    while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
    // Scale 0 marks an unknown unit and is refused by !scale below.
    double scale = unit.empty() || unit == "s" ? 1 : unit == "ms" ? 1e-3 : unit == "us" ? 1e-6 : unit == "ns" ? 1e-9 : 0;
    if (s.empty() || end == s.c_str() || errno || !scale || !std::isfinite(v) || v < 0 || v * scale > kMaxSeconds)
        error_at(map_[key], std::string(key) + ": not a time: '" + s + "' (seconds, or a number with s, ms, us or ns)");
    return v * scale;
}

int64_t Args::integer(const char* key, int64_t lo, int64_t hi) {
    std::string s = text(key);
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16, and "010" is octal 8.
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (s.empty() || *end || errno) error_at(map_[key], std::string(key) + ": not an integer: '" + s + "'");
    if (v < lo || v > hi)
        error_at(map_[key], std::string(key) + ": " + s + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    return v;
}

bool Args::level(const char* key) {
    std::string s = text(key);
    if (s == "1" || s == "high" || s == "true") return true;
    if (s == "0" || s == "low" || s == "false") return false;
    error_at(map_[key], std::string(key) + ": not a level: '" + s + "' (0, 1, low or high)");
}

std::string Args::bytes(const char* key) {
    YAML::Node n = get(key);
    // A scalar is taken as characters, not as a number: 65 gives the two bytes '6' and '5', while
    // [65] gives the one byte 'A'.
    if (n.IsScalar()) return n.Scalar();
    if (!n.IsSequence()) error_at(n, std::string(key) + ": expected a string or a list of bytes");
    std::string out;
    for (const auto& b : n) {
        // A nested list or map becomes an empty string, which the check below refuses.
        std::string s = b.IsScalar() ? b.Scalar() : "";
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(s.c_str(), &end, 0);
        if (s.empty() || *end || errno || v < 0 || v > 255) error_at(b, std::string(key) + ": not a byte: '" + s + "'");
        out += char(v);
    }
    return out;
}

int Args::uart() { return has("uart") ? int(integer("uart", 1, 2)) : 2; }

// Must follow the last getter, or a valid key not yet read would be reported as unknown.
void Args::finish() {
    for (const auto& kv : map_) {
        std::string key = kv.first.Scalar();
        if (!used_.count(key)) error_at(kv.first, "unknown argument '" + key + "'");
    }
}

// ---- Steps -----------------------------------------------------------------

Step parse_step(const std::string& file, const YAML::Node& node, const StepDefaults& defaults) {
    std::string kind;
    // Stays null for a bare kind, which Args takes as no arguments.
    YAML::Node value;
    if (node.IsScalar()) {
        kind = node.Scalar();
    } else if (node.IsMap() && node.size() == 1) {
        kind = node.begin()->first.Scalar();
        value = node.begin()->second;
    } else {
        throw ScenarioError(file + ":" + std::to_string(line_of(node)) +
                            ": a step is one kind and its arguments, the arguments in a map under the kind, e.g. "
                            "'- wait-serial: {text: ready, timeout: 2}'");
    }
    for (const auto& k : step_kinds()) {
        if (kind != k.name) continue;
        Args args(file, kind, value, k.main_key, defaults, line_of(node));
        Step step = k.parse(args);
        step.line = line_of(node);
        return step;
    }
    // The error lists the table's names, so a new row shows up in it without a change here.
    std::string known;
    for (const auto& k : step_kinds()) known += (known.empty() ? "" : ", ") + std::string(k.name);
    throw ScenarioError(file + ":" + std::to_string(line_of(node)) + ": unknown step '" + kind + "' (" + known + ")");
}

}  // namespace trelvan::sim::scenario
