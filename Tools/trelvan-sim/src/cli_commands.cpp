// Subcommands of trelvan-sim beside `run`.
#include <CLI/CLI.hpp>

#include "trelvan/sim/cli.h"

namespace trelvan::sim {

void register_commands(CLI::App&) {}

int run_commands(CLI::App&) { return 2; }

}  // namespace trelvan::sim
