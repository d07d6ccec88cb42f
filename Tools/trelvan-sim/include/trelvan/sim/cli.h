// Pieces of the trelvan-sim command line shared by its subcommands.
#pragma once

#include <cstdint>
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
int process_exit_status(int64_t status);

// Host seconds a run (or each flash algorithm call) may take.
constexpr double kDefaultHostTimeLimit = 600;

struct RunOptions {
    explicit RunOptions(CLI::App& cmd);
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
};

// Runs a board as `trelvan-sim run` does; returns the process exit status.
int run_board(const RunOptions& options);

// Further subcommands (cli_commands.cpp): registered before parsing, run after.
void register_commands(CLI::App& app);
int run_commands(CLI::App& app);

// `test` (cli_test.cpp): a scenario file.
void register_test_command(CLI::App& app);
bool test_command_parsed();
int run_test_command();

// `serve` (cli_serve.cpp).
void register_serve_command(CLI::App& app);
bool serve_command_parsed();
int run_serve_command();

}  // namespace trelvan::sim
