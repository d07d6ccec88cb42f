// The run's console channels, pin outputs and scripted pin drives
// (cli_io.cpp), set up from the options of `trelvan-sim run`.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trelvan/sim/cli.h"
#include "trelvan/sim/host_file.h"

namespace CLI {
class App;
}

namespace trelvan::sim {

class Board;
class IoPump;
class PinLog;
class VcdWriter;

void add_io_options(CLI::App& cmd, RunOptions& options);

class RunIo {
public:
    // Reads the input files, opens the outputs and the host channels (saying
    // on standard error where each channel is); SimError for bad input, or
    // for an output that is one of the run's other files (`apart`).
    RunIo(Board& board, const RunOptions& options, std::vector<RunInput> apart);
    ~RunIo();
    // UART n's output goes to a host channel.
    bool takes_output(int uart) const;
    // After every reset: the channels' polling and the pin drives.
    void after_reset();
    // The --fail-text the console matched, when the run ended on it.
    std::optional<std::string> failure_text() const;
    // Flushes the channels (waiting a little for their readers) and closes
    // the files; FileError when one cannot be written.
    void finish();

private:
    struct Drive {
        char port;
        unsigned pin;
        bool high, release;
        double at;
    };
    struct End {
        unsigned group;
        bool fail;
    };
    Board& board_;
    std::unique_ptr<IoPump> pump_;
    std::unique_ptr<PinLog> pin_log_;
    std::unique_ptr<VcdWriter> vcd_;
    std::FILE* pin_log_file_ = nullptr;
    std::FILE* vcd_file_ = nullptr;
    std::vector<Drive> drives_;
    std::vector<End> ends_;
    std::vector<std::string> fail_texts_;
};

}  // namespace trelvan::sim
