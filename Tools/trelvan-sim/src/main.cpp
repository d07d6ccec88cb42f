// trelvan-sim: runs firmware images on the virtual TRELVAN board.
#include <CLI/CLI.hpp>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "trelvan/sim/board.h"
#include "trelvan/sim/elf.h"
#include "trelvan/sim/cli.h"
#include "trelvan/sim/host_file.h"
#include "trelvan/sim/gdb.h"
#include "cli_io.h"
#include "gpio.h"
#include "glitch.h"
#include "power_cut.h"

namespace trelvan::sim {

namespace {

constexpr double kButtonPressSeconds = 0.050;
constexpr double kMaxSeconds = 1e6;  // bound of every time option

// An output file opened before the run: a bad path is found before anything
// runs, and a write error is reported once it is closed.
class OutputFile {
public:
    explicit OutputFile(const std::string& path) : path_(path), f_(std::fopen(path.c_str(), "w")) {
        if (!f_) throw FileError(path, "cannot write", errno);
    }
    ~OutputFile() {
        if (f_) std::fclose(f_);
    }
    std::FILE* get() const { return f_; }
    // Flushes and closes; FileError with the system's reason on failure.
    void close() {
        bool ok = std::fflush(f_) == 0 && !std::ferror(f_);
        int err = errno;
        if (std::fclose(f_) != 0 && ok) ok = false, err = errno;
        f_ = nullptr;
        if (!ok) throw FileError(path_, "cannot write", err ? err : EIO);
    }

private:
    std::string path_;
    std::FILE* f_;
};

// A number option that must be finite and inside [lo, hi] (lo excluded when
// open): nan and inf are refused.
CLI::Validator finite_in(double lo, double hi, bool open) {
    return CLI::Validator(
        [=](std::string& text) -> std::string {
            double v = 0;
            try {
                size_t used = 0;
                v = std::stod(text, &used);
                if (used != text.size()) return "not a number: " + text;
            } catch (const std::exception&) {
                return "not a number: " + text;
            }
            if (!std::isfinite(v) || v < lo || (open && v == lo) || v > hi) {
                std::ostringstream s;
                s << text << " is outside " << (open ? "(" : "[") << lo << ", " << hi << "]";
                return s.str();
            }
            return "";
        },
        "", "FINITE");
}

// SIGINT, SIGTERM and SIGHUP stop the board at the next instruction
// boundary; the run then ends as any other (the eflash is saved) with
// kExitSignal + the signal's number.
std::atomic<Board*> g_signal_board{nullptr};
volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_stop_signal(int sig) {
    g_signal = sig;
    g_gdb_stop = 1;
    if (Board* b = g_signal_board.load()) b->request_stop();
}

class StopSignals {
public:
    explicit StopSignals(Board& board) {
        g_signal = 0;
        g_gdb_stop = 0;
        g_signal_board.store(&board);
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &old_[i]);
    }
    ~StopSignals() {
        for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &old_[i], nullptr);
        g_signal_board.store(nullptr);
    }
    static int caught() { return g_signal; }

private:
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction old_[3];
};

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

}  // namespace

// The exit status of a semihosting exit as the process shows it: 0..255 stay
// themselves; any other value (negative, or one the 8-bit process status
// would cut, 256 reading as 0) becomes kExitStatusCut.
int process_exit_status(int64_t status) { return status >= 0 && status <= 255 ? int(status) : kExitStatusCut; }

RunOptions::RunOptions(CLI::App& cmd) {
    // (The file is checked when read: a check here would report an unknown
    // option's value as a missing image.)
    cmd.add_option("image", image, "ELF image to load (omit to run what the eflash image holds)");
    cmd.add_option("--time-limit", time_limit, "virtual-time limit in seconds (a run that reaches it fails)")
        ->check(finite_in(0, kMaxSeconds, true));
    cmd.add_option("--host-time-limit", host_time_limit, "host-time limit in seconds (default 600; exit 4)")
        ->check(finite_in(0, kMaxSeconds, true));
    cmd.add_option("--stop-on", stop_text, "end the run successfully once the console has printed this text");
    cmd.add_option("--trace", trace_file, "write every peripheral access to this CSV file");
    cmd.add_option("--eflash", eflash_file, "eflash image file, loaded before and saved after the run");
    cmd.add_flag("--strict-eflash", strict_eflash, "an eflash access during an erase or program is a bus error");
    cmd.add_flag("--stats", stats, "print instruction and time figures on standard error");
    cmd.add_flag("--quiet", quiet, "do not copy the console to standard output");
    // One value per occurrence: `--press-button 0.5 IMAGE` leaves IMAGE to the image.
    cmd.add_option("--press-button", button_presses,
                   "press the board's button (GPIOC pin 13) at this virtual time in seconds, for 50 ms; repeatable")
        ->check(finite_in(0, kMaxSeconds, false))
        ->allow_extra_args(false);
    cmd.add_option("--gdb", gdb, "halt at reset and serve a GDB session on [HOST:]PORT (host 127.0.0.1 by default)");
    cmd.add_option("--trace-dir", trace_dir, "the directory `monitor trace on NAME` of --gdb creates its file in")
        ->check(CLI::ExistingDirectory);
    measure.add_to(cmd);
    add_io_options(cmd, *this);
    // Campaigns.
    cmd.add_option("--power-cut", power_cut,
                   "cut the power: op=N[,fraction=F] (Nth eflash erase or program), time=S or cycle=C; "
                   "mode=not-started|done|torn-some|torn-most; reboot: power on again and run on");
    cmd.add_option("--inject", inject,
                   "one glitch: cycle=C or pc=ADDR[,count=N], then skip or flip=REG:BIT, flip=sram:ADDR:BIT, "
                   "flip=eflash:ADDR:BIT");
}

int run_board(const RunOptions& o) {
    if (!o.trace_dir.empty() && o.gdb.empty()) {
        std::cerr << "trelvan-sim: --trace-dir is for `monitor trace` of a --gdb session\n";
        return kExitBadInput;
    }
    if (o.image.empty() && o.eflash_file.empty()) {
        std::cerr << "trelvan-sim: nothing to run: give an ELF image or --eflash FILE\n";
        return kExitBadInput;
    }
    BoardConfig config;
    config.strict_eflash = o.strict_eflash;
    if (o.seed) config.seed = *o.seed;
    std::optional<PowerCutSpec> cut;
    try {
        if (!o.power_cut.empty()) cut = parse_power_cut(o.power_cut);
    } catch (const SimError& e) {
        std::cerr << "trelvan-sim: " << e.what() << "\n";
        return kExitBadInput;
    }
    std::optional<GlitchSpec> glitch;
    try {
        if (!o.inject.empty()) glitch = parse_glitch(o.inject);
    } catch (const SimError& e) {
        std::cerr << "trelvan-sim: " << e.what() << "\n";
        return kExitBadInput;
    }
    if (glitch && !o.gdb.empty()) {
        std::cerr << "trelvan-sim: --inject and --gdb: the session's breakpoints and the glitch's stop would mix; "
                     "set a breakpoint where the glitch falls instead\n";
        return kExitBadInput;
    }
    if (cut && cut->reboot && !o.gdb.empty()) {
        std::cerr << "trelvan-sim: --power-cut with reboot and --gdb: debug the cut without reboot, then the reboot "
                     "with run --eflash FILE --gdb\n";
        return kExitBadInput;
    }
    Board board(config);
    // Every input read and every output opened before the run starts.
    std::unique_ptr<OutputFile> trace;
    std::unique_ptr<EflashFile> eflash;
    std::unique_ptr<MeasureRun> measure;
    std::unique_ptr<RunIo> io_setup;
    try {
        const std::vector<RunInput> inputs{{o.image, "the ELF image"}, {o.eflash_file, "the eflash image"}};
        check_output_apart(o.trace_file, inputs);
        std::optional<ElfImage> image;
        if (!o.image.empty()) image.emplace(o.image);
        if (!o.trace_file.empty()) trace = std::make_unique<OutputFile>(o.trace_file);
        if (!o.eflash_file.empty()) {
            eflash = std::make_unique<EflashFile>(o.eflash_file);
            eflash->load_into(board);
        }
        if (image) board.load(*image);
        if (o.measure.any()) {
            auto apart = inputs;
            apart.push_back({o.trace_file, "the trace"});
            measure = std::make_unique<MeasureRun>(o.measure, board, image ? &*image : nullptr, apart);
        }
        auto apart = inputs;
        for (auto [path, role] : {std::pair{&o.trace_file, "the trace"}, {&o.measure.profile_file, "the profile"},
                                  {&o.measure.folded_file, "the folded profile"}, {&o.measure.coverage_file, "the coverage"}})
            if (!path->empty()) apart.push_back({*path, role});
        io_setup = std::make_unique<RunIo>(board, o, apart);
    } catch (const SimError& e) {
        std::cerr << "trelvan-sim: " << e.what() << "\n";
        return kExitBadInput;
    }
    RunIo& io_run = *io_setup;
    // A closed standard output (a reader that went away) ends the copy of the
    // console, not the run: the eflash is still saved, and the error reported.
    int stdout_error = 0;
    char last_out = '\n';
    auto to_stdout = [&stdout_error, &last_out](char c) {
        if (stdout_error) return;
        last_out = c;
        if (std::fputc(c, stdout) == EOF || (c == '\n' && std::fflush(stdout) != 0)) stdout_error = errno ? errno : EIO;
    };
    if (!o.quiet) {
        board.console_sink = to_stdout;
        // UART1 is not the console: without a channel of its own it shares standard output.
        if (!io_run.takes_output(1))
            board.add_uart_listener([&to_stdout](int n, uint8_t byte) {
                if (n == 1) to_stdout(char(byte));
            });
    }
    board.trace().enabled = trace != nullptr;
    if (trace) board.trace().stream_to(trace->get());
    board.set_time_limit(o.time_limit);
    board.set_host_time_limit(o.host_time_limit);
    if (!o.stop_text.empty()) board.stop_on_console(o.stop_text);
    StopSignals signals(board);

    auto host_start = std::chrono::steady_clock::now();
    int code = 0;
    std::string failure;  // the one line that explains a failing status
    try {
        auto reset = [&] {
            board.reset();
            io_run.after_reset();
            for (double at : o.button_presses) {
                if (at < board.seconds()) continue;
                board.schedule_seconds(at, [&board] { press_button(board); });
                board.schedule_seconds(at + kButtonPressSeconds, [&board] { release_button(board); });
            }
        };
        reset();
        if (cut) arm_power_cut(board, *cut);
        bool glitched = false;
        RunResult r = glitch ? run_with_glitch(board, *glitch, glitched)
                      : o.gdb.empty() ? board.run()
                                      : serve_gdb(board, {o.gdb, reset, o.trace_dir});
        if (glitch && !glitched)
            throw SimError("the glitch " + o.inject + " was not reached: the run ended first (" + r.message + ")");
        if (cut) {
            // The cut is the end of this life of the board; with reboot, the run
            // goes on from the power-on reset and is judged as any run.
            if (!board.power_off())
                throw SimError("the power cut " + o.power_cut + " was not reached: the run ended first (" + r.message + ")");
            if (!o.quiet) std::cerr << "trelvan-sim: " << describe_last_cut(board) << "\n";
            if (cut->reboot) {
                power_on_reset(board);
                io_run.after_reset();
                r = board.run();
            }
        }
        auto fail_text = r.reason == StopReason::ConsoleText ? io_run.failure_text() : std::nullopt;
        switch (r.reason) {
            case StopReason::PowerCut: code = 0; break;
            case StopReason::Exit: code = process_exit_status(r.status); break;
            case StopReason::ConsoleText:
                code = 0;
                if (fail_text) {
                    std::ostringstream s;
                    s << "the console printed the failure text \"" << *fail_text << "\" at " << board.seconds() << " s";
                    failure = s.str();
                    code = kExitFault;
                }
                break;
            case StopReason::TimeLimit: {
                std::ostringstream s;
                s << r.message << " (" << o.time_limit << " s)"
                  << (o.stop_text.empty() ? "" : " before the console printed the stop text");
                failure = s.str();
                code = kExitTimeLimit;
                break;
            }
            case StopReason::HostTimeLimit: {
                std::ostringstream s;
                s << r.message << " (" << o.host_time_limit << " s)";
                failure = s.str();
                code = kExitHostTimeLimit;
                break;
            }
            default:
                failure = r.message;
                code = kExitFault;
        }
    } catch (const SimError& e) {
        failure = e.what();
        code = kExitFault;
    } catch (const std::exception& e) {
        failure = std::string("internal error: ") + e.what();
        code = kExitBadInput;
    }
    if (int sig = StopSignals::caught()) {
        std::ostringstream s;
        s << "stopped by " << signal_name(sig) << " at " << board.seconds() << " s"
          << (eflash ? "; the eflash image keeps what the run wrote" : "");
        failure = s.str();
        code = kExitSignal + sig;
    }
    // A run that ends in the middle of a line ends the terminal's line.
    if (!o.quiet && !stdout_error && last_out != '\n' && isatty(STDOUT_FILENO)) to_stdout('\n');
    if (!o.quiet && !stdout_error && std::fflush(stdout) != 0) stdout_error = errno ? errno : EIO;
    board.trace().stream_to(nullptr);
    double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();

    // The eflash first, whatever happened to the console or the trace.
    std::string io_failure;
    auto io = [&](auto&& step) {
        try {
            step();
        } catch (const SimError& e) {
            if (io_failure.empty()) io_failure = e.what();
        }
    };
    if (eflash) io([&] { eflash->save(board); });
    io([&] { io_run.finish(); });
    if (trace) io([&] { trace->close(); });
    std::vector<std::string> over_budget;
    if (measure) io([&] { measure->finish(over_budget); });
    if (stdout_error) io([&] { throw FileError("standard output", "cannot write", stdout_error); });
    if (!io_failure.empty()) {
        failure = io_failure;
        code = kExitBadInput;
    }
    if (!failure.empty()) std::cerr << "trelvan-sim: " << failure << "\n";
    for (const auto& line : over_budget) std::cerr << "trelvan-sim: " << line << "\n";
    if (!over_budget.empty() && code == 0) code = kExitFault;
    if (o.stats) {
        std::fprintf(stderr,
                     "trelvan-sim: %llu instructions, %llu cycles, %.6f s virtual, %.3f s host, %.1f M instr/s, "
                     "%.1fx real time\n",
                     (unsigned long long)board.instructions(), (unsigned long long)board.cycles(), board.seconds(),
                     host_s, board.instructions() / host_s / 1e6, board.seconds() / host_s);
        std::fprintf(stderr, "trelvan-sim: %s\n", stack_summary(board).c_str());
    }
    const auto& flags = board.trace().flags();
    if (!flags.empty() && !o.quiet)
        std::fprintf(stderr, "trelvan-sim: %llu model warning(s); first: %s: %s\n",
                     (unsigned long long)board.trace().flag_count(), flags.front().block.c_str(),
                     flags.front().message.c_str());
    return code;
}

std::string version_text() {
    unsigned major = 0, minor = 0;
    uc_version(&major, &minor);
    return std::string("trelvan-sim ") + TRELVAN_SIM_VERSION + " (libunicorn " + std::to_string(major) + "." +
           std::to_string(minor) + ")";
}

}  // namespace trelvan::sim

namespace {

int run_command_line(int argc, char** argv) {
    using namespace trelvan::sim;
    CLI::App app{"trelvan-sim: the virtual TRELVAN board"};
    app.require_subcommand(1);
    // Bad arguments: one line that says what is wrong.
    app.failure_message([](const CLI::App* a, const CLI::Error& e) {
        // An option no command knows is named as such, not as a surplus argument.
        if (dynamic_cast<const CLI::ExtrasError*>(&e))
            for (const std::string& arg : a->remaining(true))
                if (arg.size() > 1 && arg[0] == '-')
                    return "trelvan-sim: unknown option " + arg.substr(0, arg.find('=')) + " (see --help)\n";
        return std::string("trelvan-sim: ") + e.what() + " (see --help)\n";
    });
    app.set_version_flag("--version", trelvan::sim::version_text());
    CLI::App* run = app.add_subcommand("run", "run a firmware image from reset");
    RunOptions run_options(*run);
    register_commands(app);
    register_test_command(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : kExitBadInput;
    }
    if (run->parsed()) return run_board(run_options);
    if (test_command_parsed()) return run_test_command();
    return run_commands(app);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output or a file-size limit is an error to report (and
    // the eflash image to keep whole), not a signal to die of.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Whatever escapes a command: one line, never an abort.
    try {
        return run_command_line(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("trelvan-sim: out of memory\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trelvan-sim: %s\n", e.what());
    } catch (...) {
        std::fputs("trelvan-sim: unknown error\n", stderr);
    }
    return trelvan::sim::kExitBadInput;
}
