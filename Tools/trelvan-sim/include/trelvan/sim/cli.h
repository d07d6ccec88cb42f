// Pieces of the trelvan-sim command line shared by its subcommands.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace trelvan::sim {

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
};

// Runs a board as `trelvan-sim run` does; returns the process exit status.
int run_board(const RunOptions& options);

class Board;
// The eflash image file: loaded if it exists (it must hold the whole array);
// saved whole.
void load_eflash_file(Board& board, const std::string& path);
void save_eflash_file(Board& board, const std::string& path);

// Further subcommands (cli_commands.cpp): registered before parsing, run after.
void register_commands(CLI::App& app);
int run_commands(CLI::App& app);

// `serve` (cli_serve.cpp).
void register_serve_command(CLI::App& app);
bool serve_command_parsed();
int run_serve_command();

}  // namespace trelvan::sim
