// The console, pin and seed options of `trelvan-sim run`:
//
//   --uart-in FILE|-, --uart1-in FILE|-   input for UART2 (the console) / UART1
//   --serial [uart1:|uart2:]pty           a pseudo-terminal (its path on stderr)
//   --serial [uart1:|uart2:]tcp:[HOST:]PORT   a TCP server (127.0.0.1 by default)
//   --realtime                            virtual time never runs ahead of host time
//   --stop-on-regex RE, --fail-text TEXT  end on console text (success / failure)
//   --pin-log FILE|-, --vcd FILE          pin changes as lines / as waveforms
//   --set-pin PIN=LEVEL@SECONDS           drive an input pin from that time on
//   --seed N                              seed of every random source
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <regex>
#include <unistd.h>

#include "channels.h"
#include "cli_io.h"
#include "gpio.h"
#include "pins.h"
#include "trelvan/sim/cli.h"
#include "trelvan/sim/host_file.h"
#include "waveforms.h"

namespace trelvan::sim {

namespace {

// Connects a simulated run to the host: UART input and serial channels, pin and waveform logs,
// timed pin drives, and console text that ends the run. add_io_options binds the options and
// rejects malformed text while parsing. The RunIo constructor then opens files and channels and
// gives the board its console expression, after_reset starts the pump and schedules the pin
// drives, failure_text reads the match, and finish flushes and closes the outputs. The pump exists
// only when standard input, a serial channel or real time is asked for, so its users test for
// null.
constexpr uint64_t kMaxInputFile = 64u << 20;

// "[uart1:|uart2:]rest": the UART and the rest.
std::pair<int, std::string> split_uart(const std::string& spec) {
    // Only these two prefixes are recognised: "uart1:pty" gives 1 and "pty", while "uart3:pty"
    // comes back whole with UART 2 and is then refused by check_serial.
    for (int n : {1, 2}) {
        std::string prefix = "uart" + std::to_string(n) + ":";
        if (spec.rfind(prefix, 0) == 0) return {n, spec.substr(prefix.size())};
    }
    return {2, spec};
}

// Validators return an empty string to accept. Only the form is checked here; a host or port after
// "tcp:" must be present but is first used when the channel is opened.
std::string check_serial(std::string& spec) {
    auto [n, rest] = split_uart(spec);
    if (rest == "pty" || (rest.rfind("tcp:", 0) == 0 && rest.size() > 4)) return "";
    return "expected [uart1:|uart2:]pty or [uart1:|uart2:]tcp:[HOST:]PORT, not " + spec;
}

// Compiling the expression here turns a syntax error into a usage message, so the constructor can
// compile it again without expecting a throw for bad syntax.
std::string check_regex(std::string& text) {
    try {
        std::regex re(text);
    } catch (const std::regex_error& e) {
        return "not a regular expression: " + text + " (" + e.what() + ")";
    }
    return "";
}

struct PinDrive {
    PinId pin;
    bool high;
    double at;
};

// PIN=LEVEL@SECONDS, LEVEL 0, 1, low or high (or z: released).
std::optional<PinDrive> parse_drive(const std::string& text, bool& release, std::string& why) {
    size_t eq = text.find('='), at = text.find('@');
    if (eq == std::string::npos || at == std::string::npos || at < eq) {
        why = "expected PIN=LEVEL@SECONDS, not " + text;
        return std::nullopt;
    }
    auto pin = parse_pin(text.substr(0, eq));
    if (!pin) {
        why = "no pin " + text.substr(0, eq) + " on the board (ports A, C and F, pins 0 to 15, or LED, BUTTON...)";
        return std::nullopt;
    }
    std::string level = text.substr(eq + 1, at - eq - 1);
    release = level == "z" || level == "Z";
    bool high = level == "1" || level == "high";
    if (!release && !high && level != "0" && level != "low") {
        why = "level " + level + ": expected 0, 1, low, high or z";
        return std::nullopt;
    }
    double t = 0;
    try {
        size_t used = 0;
        t = std::stod(text.substr(at + 1), &used);
        // stod stops at the first character it cannot use, so the count of used characters must
        // equal the rest of the text: "2s" uses 1 of 2 and is refused. Throwing here shares the
        // handler with stod's own errors for text that is no number or is out of range.
        if (used != text.size() - at - 1 || !std::isfinite(t) || t < 0 || t > 1e6) throw std::invalid_argument("");
    } catch (const std::exception&) {
        why = "time " + text.substr(at + 1) + ": expected seconds from 0 to 1e6";
        return std::nullopt;
    }
    return PinDrive{*pin, high, t};
}

std::string check_drive(std::string& text) {
    bool release = false;
    std::string why;
    return parse_drive(text, release, why) ? "" : why;
}

// Puts a backslash before each character with a meaning in a regular expression, so "a.b" becomes
// "a\.b" and matches only that literal text.
std::string escape_regex(const std::string& text) {
    static const std::string special = R"(\^$.|?*+()[]{})";
    std::string out;
    for (char c : text) {
        if (special.find(c) != std::string::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

void add_io_options(CLI::App& cmd, RunOptions& o) {
    cmd.add_option("--uart-in", o.uart_in[2], "bytes for UART2 (the console) from this file, or - for standard input");
    cmd.add_option("--uart1-in", o.uart_in[1], "bytes for UART1 from this file, or - for standard input");
    cmd.add_option("--serial", o.serial,
                   "connect a UART to the host: [uart1:|uart2:]pty or [uart1:|uart2:]tcp:[HOST:]PORT (UART2 by "
                   "default; host 127.0.0.1; port 0 picks one); repeatable")
        ->check(CLI::Validator(check_serial, "SPEC"))
        ->allow_extra_args(false);
    cmd.add_flag("--realtime", o.realtime, "keep virtual time from running ahead of host time (interactive use)");
    cmd.add_option("--stop-on-regex", o.stop_regex,
                   "end the run successfully once the console's text matches this regular expression; repeatable")
        ->check(CLI::Validator(check_regex, "REGEX"))
        ->allow_extra_args(false);
    cmd.add_option("--fail-text", o.fail_text, "end the run with a failure once the console has printed this text; "
                                               "repeatable")
        ->allow_extra_args(false);
    cmd.add_option("--pin-log", o.pin_log, "write every pin change with its name and virtual time to FILE (- for "
                                           "standard error)");
    cmd.add_option("--vcd", o.vcd_file, "write the GPIO pins and the UART lines as a VCD waveform file");
    cmd.add_option("--set-pin", o.set_pins,
                   "drive a pin from outside from a virtual time on: PIN=LEVEL@SECONDS (PF3, PC13, BUTTON...; "
                   "LEVEL 0, 1 or z to release); repeatable")
        ->check(CLI::Validator(check_drive, "PIN=LEVEL@S"))
        ->allow_extra_args(false);
    cmd.add_option("--seed", o.seed, "seed of every random source of the board (the HRNG's sequence), 0 to 2^64-1")
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // Digits only, so "-1" and "0x10" are refused here.
                return text.empty() || text.find_first_not_of("0123456789") != std::string::npos
                           ? "not a decimal number from 0 to 2^64-1: " + text
                           : "";
            },
            "N"));
}

// The list of paths is taken by value because the constructor adds its own inputs and outputs to
// it as it goes.
RunIo::RunIo(Board& board, const RunOptions& o, std::vector<RunInput> apart) : board_(board) {
    // Files first: a bad path is reported before anything listens.
    for (int n : {1, 2})
        if (!o.uart_in[n].empty() && o.uart_in[n] != "-") apart.push_back({o.uart_in[n], "the UART input"});
    // Each output opened once checked, so that the next one's check sees it.
    for (auto [path, file, role] : {std::tuple{&o.pin_log, &pin_log_file_, "the pin log"},
                                    std::tuple{&o.vcd_file, &vcd_file_, "the VCD file"}}) {
        // "-" means standard error for the pin log only; for the VCD option it is an ordinary file
        // name.
        if (path->empty() || (*path == "-" && file == &pin_log_file_)) continue;
        // Must come before fopen, whose "w" mode empties the file: an output naming one of the
        // inputs would destroy it before it was read.
        check_output_apart(*path, apart);
        apart.push_back({*path, role});
        *file = std::fopen(path->c_str(), "w");
        if (!*file) throw FileError(*path, "cannot write", errno);
    }
    for (int n : {1, 2}) {
        const std::string& in = o.uart_in[n];
        if (in.empty() || in == "-") continue;
        uint64_t size = 0;
        int fd = open_regular_file(in, kMaxInputFile, size);
        std::string bytes(size, '\0');
        size_t got = 0;
        // read may return less than asked, so the loop goes on until size bytes are in, retrying
        // after a signal. End of file before that means the file shrank since its size was taken,
        // and is reported as EIO. errno is saved first because close may change it.
        while (got < size) {
            ssize_t r = ::read(fd, bytes.data() + got, size - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                int err = r < 0 ? errno : EIO;
                ::close(fd);
                throw FileError(in, "cannot read", err);
            }
            got += size_t(r);
        }
        ::close(fd);
        board.uart_input(n, bytes);
    }
    // pin_log_file_ stays null when the log goes to standard error, so neither finish nor the
    // destructor closes stderr.
    if (!o.pin_log.empty()) pin_log_ = std::make_unique<PinLog>(board, o.pin_log == "-" ? stderr : pin_log_file_);
    if (vcd_file_) vcd_ = std::make_unique<VcdWriter>(board, vcd_file_);
    for (const std::string& d : o.set_pins) {
        bool release = false;
        std::string why;
        // The validator kept only the verdict, so the text is parsed again for its values.
        auto drive = parse_drive(d, release, why);
        if (!drive) throw SimError("--set-pin: " + why);
        drives_.push_back({drive->pin.port, drive->pin.pin, drive->high, release, drive->at});
    }

    bool stdin_used = o.uart_in[1] == "-" || o.uart_in[2] == "-";
    if (o.uart_in[1] == "-" && o.uart_in[2] == "-") throw SimError("standard input can feed one UART only");
    if (stdin_used || !o.serial.empty() || o.realtime) pump_ = std::make_unique<IoPump>(board, o.realtime);
    for (int n : {1, 2})
        if (o.uart_in[n] == "-") pump_->add(open_stdin_channel(n));
    // Indexed by UART number, with entry 0 unused. This separate pass finds a UART named twice
    // before any serial channel is opened.
    bool has_serial[3] = {};
    for (const std::string& spec : o.serial) {
        int n = split_uart(spec).first;
        if (has_serial[n])
            throw SimError("--serial " + spec + ": UART" + std::to_string(n) + " has a serial channel already");
        has_serial[n] = true;
    }
    std::vector<std::string> shown;
    for (const std::string& spec : o.serial) {
        auto [n, rest] = split_uart(spec);
        std::unique_ptr<HostChannel> c;
        if (rest == "pty") {
            c = open_pty_channel(n);
        } else {
            bool non_loopback = false;
            c = open_tcp_channel(n, rest.substr(4), non_loopback);
            if (non_loopback)
                std::fprintf(stderr,
                             "trelvan-sim: warning: UART%d on %s is reachable from other machines, without any "
                             "authentication\n",
                             n, c->where().c_str());
        }
        // The line is built before the channel is moved into the pump, since c is empty
        // afterwards.
        shown.push_back("trelvan-sim: UART" + std::to_string(n) + " on " + (rest == "pty" ? "" : "tcp ") + c->where());
        pump_->add(std::move(c));
    }
    // Said once every channel is open: a client may connect at once.
    for (const auto& line : shown) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);

    // The console's ends: one expression of numbered alternatives, so that
    // the match tells which one it was.
    std::string combined;
    // Group 0 is the whole match, so alternatives number from 1. Each takes one group for its own
    // parentheses plus those inside it: after "a(b)c" at group 1, the next alternative is at group
    // 3.
    unsigned group = 1;
    auto alternative = [&](const std::string& re, bool fail) {
        if (!combined.empty()) combined += "|";
        combined += "(" + re + ")";
        ends_.push_back({group, fail});
        group += 1 + unsigned(std::regex(re).mark_count());
    };
    for (const auto& r : o.stop_regex) alternative(r, false);
    for (const auto& t : o.fail_text) {
        // Fail texts are literal, so they are escaped. Each is pushed in the same order as its
        // entry in ends_, which failure_text relies on.
        alternative(escape_regex(t), true);
        fail_texts_.push_back(t);
    }
    if (!combined.empty()) board.stop_on_console_match(std::regex(combined));
}

// Closes what finish did not, for a run that ended early or a finish that threw. finish sets each
// pointer to null as it closes, so no file is closed twice.
RunIo::~RunIo() {
    if (pin_log_file_) std::fclose(pin_log_file_);
    if (vcd_file_) std::fclose(vcd_file_);
}

bool RunIo::takes_output(int uart) const {
    HostChannel* c = pump_ ? pump_->channel_of(uart) : nullptr;
    return c && c->takes_output();
}

// Drives set for a time before the board's present time are skipped; one set for exactly now is
// still scheduled. The callback copies the drive but reaches the board through this object, which
// must therefore still exist when it fires.
void RunIo::after_reset() {
    if (pump_) pump_->start();
    for (const auto& d : drives_) {
        if (d.at < board_.seconds()) continue;
        board_.schedule_seconds(d.at, [this, d] {
            Gpio* g = board_.gpio(d.port);
            if (!g) return;
            if (d.release) g->release(d.pin);
            else g->drive(d.pin, d.high);
        });
    }
}

// Returns the fail text whose group took part in the match, or nothing if the run ended otherwise.
// fail_index advances only on fail entries, so it stays in step with fail_texts_ although ends_
// also holds the stop expressions.
std::optional<std::string> RunIo::failure_text() const {
    const auto& m = board_.console_match();
    size_t fail_index = 0;
    for (const auto& e : ends_) {
        if (!e.fail) continue;
        if (e.group < m.size() && !m[e.group].empty()) return fail_texts_[fail_index];
        ++fail_index;
    }
    return std::nullopt;
}

// The pump and the waveform writer finish before their outputs are closed, since the writer holds
// the same FILE pointer.
void RunIo::finish() {
    if (pump_) pump_->finish(2000);
    if (vcd_) vcd_->finish();
    auto close = [](std::FILE*& f, const std::string& path) {
        if (!f) return;
        // Buffered writes can fail late, so the flush, the stream's error flag and fclose are all
        // checked. The first error's errno is kept, with EIO if it is 0. The pointer is cleared
        // before the throw, because fclose ends the stream even when it fails.
        bool ok = std::fflush(f) == 0 && !std::ferror(f);
        int err = errno;
        if (std::fclose(f) != 0 && ok) ok = false, err = errno;
        f = nullptr;
        if (!ok) throw FileError(path, "cannot write", err ? err : EIO);
    };
    // If this throws, the pin log is still open and is left to the destructor.
    close(vcd_file_, "the VCD file");
    close(pin_log_file_, "the pin log");
}

}  // namespace trelvan::sim
