// Debugging a board with GDB: a remote serial protocol stub that serves one
// connection (`trelvan-sim run --gdb [HOST:]PORT`), forwards and backwards.
#pragma once

#include <csignal>
#include <functional>
#include <string>

#include "trelvan/sim/board.h"

namespace trelvan::sim {

struct GdbOptions {
    std::string address;  // [HOST:]PORT, host 127.0.0.1 by default; port 0 takes a free one
    // Core reset as the command line does it (models, scheduled button presses).
    std::function<void()> reset;
    // The only directory `monitor trace on NAME` writes to (a plain new file
    // name in it); empty: the command is refused.
    std::string trace_dir;
};

// Set by a signal handler (with Board::request_stop()) to end the session as
// if the debugger had gone away, also while it waits for the debugger.
extern volatile std::sig_atomic_t g_gdb_stop;

// Listens on options.address, says on standard error where (with a warning
// when the address is not a loopback one), serves one GDB
// session on `board` (reset, halted before its first instruction) and returns
// how the run ended: the firmware's exit, a kill from the debugger, the end of
// a run that detach let go on, or the client going away (StopRequested).
RunResult serve_gdb(Board& board, const GdbOptions& options);

}  // namespace trelvan::sim
