// Pieces of the trelvan-sim command line shared by its subcommands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace trelvan::sim {

// Exit statuses of trelvan-sim (README, "Exit status"). A semihosting exit
// gives the image's own status, mapped by process_exit_status().
constexpr int kExitFault = 1;          // firmware fault; flash: the operation failed
constexpr int kExitBadInput = 2;       // bad option or file, I/O error
constexpr int kExitTimeLimit = 3;      // virtual-time limit reached
constexpr int kExitHostTimeLimit = 4;  // host-time limit reached
constexpr int kExitStatusCut = 255;    // semihosting status outside 0..255
constexpr int kExitSignal = 128;       // + the signal's number: SIGINT, SIGTERM or SIGHUP ended the run
int process_exit_status(int64_t status);

// Host seconds a run (or each flash algorithm call) may take.
constexpr double kDefaultHostTimeLimit = 600;

// Measurement options of `run` (cli_measure.cpp).
struct MeasureRunOptions {
    void add_to(CLI::App& cmd);
    bool any() const;
    std::string profile_file, folded_file, coverage_file;
    std::vector<std::string> budgets, call_budgets;  // FUNCTION=CYCLES
    std::string stack_budget;                        // bytes
};

class Board;
class ElfImage;
struct RunInput;
// The measurements of one run: started before it (outputs opened, each apart
// from the files in `apart` and from one another; budgets read: SimError when
// one is bad), finished after it.
class MeasureRun {
public:
    MeasureRun(const MeasureRunOptions& options, Board& board, const ElfImage* image, std::vector<RunInput> apart);
    ~MeasureRun();
    // Writes the outputs; the budgets the run passed, one line each, in failures.
    void finish(std::vector<std::string>& failures);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
// The stack figures for --stats: "main stack 1234 bytes used (lowest SP 0x...)".
std::string stack_summary(const Board& board);

struct RunOptions {
    explicit RunOptions(CLI::App& cmd);
    MeasureRunOptions measure;
    std::string image;
    double time_limit = 30.0;
    double host_time_limit = kDefaultHostTimeLimit;
    std::string stop_text;
    std::string trace_file;
    std::string eflash_file;
    bool strict_eflash = false;
    bool stats = false;
    bool quiet = false;
    std::vector<double> button_presses;  // virtual times, seconds
    std::string gdb;                     // [HOST:]PORT: serve a GDB session there
    std::string trace_dir;               // where `monitor trace on` may write (with --gdb)
    // Console, pins and seed (src/io).
    std::string uart_in[3];              // [n]: FILE or "-" for UART n's input
    std::vector<std::string> serial;     // [uartN:]pty | [uartN:]tcp:[HOST:]PORT
    bool realtime = false;
    std::vector<std::string> stop_regex;
    std::vector<std::string> fail_text;
    std::string pin_log;                 // FILE or "-" (standard error)
    std::string vcd_file;
    std::vector<std::string> set_pins;   // PIN=LEVEL@SECONDS
    std::optional<uint64_t> seed;
    // Campaigns (src/campaign/).
    std::string power_cut;               // power-cut spec (power_cut.h)
    std::string inject;                  // glitch spec (glitch.h)
};

// "trelvan-sim 1.0.0 (libunicorn 2.1)".
std::string version_text();

// Runs a board as `trelvan-sim run` does; returns the process exit status.
int run_board(const RunOptions& options);

// Further subcommands (cli_commands.cpp): registered before parsing, run after.
void register_commands(CLI::App& app);
int run_commands(CLI::App& app);

// `sweep` (cli_sweep.cpp).
void register_sweep_command(CLI::App& app);
bool sweep_command_parsed();
int run_sweep_command();
// `test` (cli_test.cpp): a scenario file.
void register_test_command(CLI::App& app);
bool test_command_parsed();
int run_test_command();

// `serve` (cli_serve.cpp).
void register_serve_command(CLI::App& app);
bool serve_command_parsed();
int run_serve_command();

}  // namespace trelvan::sim
