// Subcommands of trelvan-sim beside `run`.
//
//   flash --algo FLM --eflash FILE [--chip-erase] [--load-address A] IMAGE.elf
//       programs the eflash segments of IMAGE into the eflash image FILE
//       (created erased if absent) through the flash download algorithm FLM
//       on the board, then verifies them.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "trelvan/sim/board.h"
#include "trelvan/sim/cli.h"
#include "trelvan/sim/elf.h"
#include "trelvan/sim/flash_loader.h"
#include "trelvan/sim/host_file.h"

namespace trelvan::sim {

namespace {


// Adds the flash, serve and sweep subcommands to the command line and runs the one that was
// parsed. register_commands binds the flash options to a file-wide FlashOptions, parsing fills it,
// and run_commands hands it to run_flash. That function loads the algorithm, the image and the
// eflash file, programs a simulated board, and saves the board's eflash to the file only once
// programming has succeeded. The progress drawing and the error path share g_bar_open, so that a
// flash error starts on a fresh line.
struct FlashOptions {
    std::string algo;
    std::string eflash_file;
    std::string image;
    bool chip_erase = false;
    uint32_t load_address = kSramBase;
    // Taken from a default FlashLoaderConfig, so leaving out --stack-size keeps the loader's own
    // default.
    uint32_t stack_size = FlashLoaderConfig{}.stack_size;
    bool progress = false;
    bool quiet = false;
};

// Static storage, because CLI11 holds references to these fields and fills them during parsing,
// after register_commands has returned.
FlashOptions g_flash;
CLI::App* g_flash_cmd = nullptr;
bool g_bar_open = false;  // a progress line waits for its end

// Each name is padded to seven characters, so the bar starts in the same column in each phase.
const char* phase_name(FlashPhase p) {
    switch (p) {
        case FlashPhase::Erase: return "erase  ";
        case FlashPhase::Program: return "program";
        case FlashPhase::Verify: return "verify ";
    }
    return "";
}

// One line per phase on standard error, redrawn in place.
void draw_progress(const FlashProgress& p) {
    constexpr int kWidth = 40;
    static unsigned shown = 0;
    // An empty phase counts as 100%, which also avoids a division by zero. The product is taken in
    // 64 bits so that it cannot wrap at 32. With 1 of 3 done this gives 33, and 33 * 40 / 100
    // fills 13 columns.
    unsigned percent = p.total ? unsigned(uint64_t(p.done) * 100 / p.total) : 100u;
    // The start and end of a phase draw even at an unchanged percentage: shown keeps its value
    // from the phase before, and the last call has to end the line.
    if (p.done != 0 && p.done != p.total && percent == shown) return;  // redraw on change only
    shown = percent;
    int filled = int(percent * kWidth / 100);
    std::fprintf(stderr, "\r%s [%.*s%*s] %3u%%", phase_name(p.phase), filled,
                 "########################################", kWidth - filled, "", percent);
    g_bar_open = p.done != p.total;
    if (!g_bar_open) std::fputc('\n', stderr);
    std::fflush(stderr);
}

int run_flash(const FlashOptions& o) {
    Board board;
    board.trace().enabled = false;  // a whole eflash makes millions of accesses
    board.set_host_time_limit(kDefaultHostTimeLimit);  // each algorithm call
    std::vector<Segment> image;
    std::unique_ptr<FlashAlgorithm> algo;
    std::unique_ptr<FlashLoader> loader;
    std::unique_ptr<EflashFile> eflash;
    try {
        algo = std::make_unique<FlashAlgorithm>(o.algo);
        FlashLoaderConfig config;
        config.load_address = o.load_address;
        config.stack_size = o.stack_size;
        loader = std::make_unique<FlashLoader>(board, *algo, config);
        image = eflash_segments(ElfImage(o.image));
        // Checked before the eflash file is opened, so an image with nothing to program stops here
        // without touching it.
        if (image.empty()) throw SimError(o.image + ": no loadable segment in the eflash");
        // Locked from here until the new image is in place.
        eflash = std::make_unique<EflashFile>(o.eflash_file);
        eflash->load_into(board);
    } catch (const SimError& e) {
        std::cerr << "trelvan-sim flash: " << e.what() << "\n";
        return kExitBadInput;
    }
    if (o.progress || isatty(STDERR_FILENO)) loader->on_progress = draw_progress;

    FlashSummary s;
    try {
        // This changes the board only. Both handlers return before save, so a failed run does not
        // write its result to the file.
        s = loader->program(image, o.chip_erase);
    } catch (const FlashError& e) {
        std::cerr << (g_bar_open ? "\n" : "") << "trelvan-sim flash: " << e.what() << " (eflash image not written)\n";
        return kExitFault;
    } catch (const SimError& e) {
        std::cerr << "trelvan-sim flash: " << e.what() << "\n";
        return kExitBadInput;
    }
    try {
        eflash->save(board);
    } catch (const SimError& e) {
        std::cerr << "trelvan-sim flash: " << e.what() << " (eflash image not written)\n";
        return kExitBadInput;
    }
    if (!o.quiet) {
        std::string erased = s.chip_erased ? "chip erased" : std::to_string(s.sectors_erased) + " sectors erased";
        std::printf("%s: %u bytes in %u pages programmed and verified (%s) through %s\n", o.eflash_file.c_str(),
                    s.bytes, s.pages_programmed, erased.c_str(), algo->device().name.c_str());
    }
    // printf may only buffer the summary, so a full disk or closed pipe can first show at this
    // flush. The exit status then reports failure although the eflash file is already saved, which
    // the message says.
    if (std::fflush(stdout) != 0) {
        std::cerr << "trelvan-sim flash: " << FileError("standard output", "cannot write", errno).what()
                  << " (the eflash image is written)\n";
        return kExitBadInput;
    }
    return 0;
}

}  // namespace

void register_commands(CLI::App& app) {
    auto* cmd = app.add_subcommand("flash", "program an eflash image file through a flash download algorithm");
    FlashOptions& o = g_flash;
    // Files are checked when read, so that every bad input gives one line.
    cmd->add_option("image", o.image, "ELF image whose eflash segments are programmed")->required();
    cmd->add_option("--algo", o.algo, "flash download algorithm (FLM ELF image)")->required();
    cmd->add_option("--eflash", o.eflash_file, "eflash image file to program (created erased if absent)")
        ->required();
    cmd->add_flag("--chip-erase", o.chip_erase, "erase the whole eflash instead of the sectors the image touches");
    cmd->add_option("--load-address", o.load_address, "SRAM address at which the algorithm is laid out");
    cmd->add_option("--stack-size", o.stack_size, "bytes of stack given to the algorithm");
    cmd->add_flag("--progress", o.progress, "show the progress bar even when standard error is not a terminal");
    cmd->add_flag("--quiet", o.quiet, "print nothing on success");
    g_flash_cmd = cmd;
    register_serve_command(app);
    register_sweep_command(app);
}

// Call after parsing. The null test covers a call without register_commands, and the last return
// is reached when none of the three subcommands was parsed.
int run_commands(CLI::App&) {
    if (g_flash_cmd && g_flash_cmd->parsed()) return run_flash(g_flash);
    if (serve_command_parsed()) return run_serve_command();
    if (sweep_command_parsed()) return run_sweep_command();
    return kExitBadInput;
}

}  // namespace trelvan::sim
