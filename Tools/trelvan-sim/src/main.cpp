// trelvan-sim: runs firmware images on the virtual TRELVAN board.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "trelvan/sim/board.h"
#include "trelvan/sim/elf.h"
#include "trelvan/sim/cli.h"
#include "gpio.h"

namespace trelvan::sim {

namespace {

constexpr int kExitFault = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitTimeLimit = 3;
constexpr int kExitHostTimeLimit = 4;
constexpr double kButtonPressSeconds = 0.050;

}  // namespace

void load_eflash_file(Board& board, const std::string& path) {
    if (!std::filesystem::exists(path)) return;  // created at the end of the run
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != kEflashSize)
        throw SimError(path + ": eflash image must be " + std::to_string(kEflashSize) + " bytes, not " +
                       std::to_string(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), board.eflash().begin());
    board.eflash_changed(kEflashBase, kEflashSize);
}

void save_eflash_file(Board& board, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto flash = board.eflash();
    out.write(reinterpret_cast<const char*>(flash.data()), std::streamsize(flash.size()));
    if (!out) throw SimError(path + ": cannot write the eflash image");
}

namespace {

void write_trace(const Trace& trace, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw SimError(path + ": cannot write the trace");
    std::fprintf(f, "instruction,cycle,pc,dir,addr,size,value\n");
    for (const auto& a : trace.accesses())
        std::fprintf(f, "%llu,%llu,0x%08X,%s,0x%08X,%u,0x%08X\n", (unsigned long long)a.instruction,
                     (unsigned long long)a.cycle, a.pc, a.write ? "W" : "R", a.addr, unsigned(a.size), a.value);
    for (const auto& fl : trace.flags())
        std::fprintf(f, "# flag cycle %llu pc 0x%08X %s: %s\n", (unsigned long long)fl.cycle, fl.pc, fl.block.c_str(),
                     fl.message.c_str());
    std::fclose(f);
}

}  // namespace

RunOptions::RunOptions(CLI::App& cmd) {
    cmd.add_option("image", image, "ELF image to load (omit to run what the eflash image holds)")
        ->check(CLI::ExistingFile);
    cmd.add_option("--time-limit", time_limit, "virtual-time limit in seconds (a run that reaches it fails)")
        ->check(CLI::PositiveNumber);
    cmd.add_option("--host-time-limit", host_time_limit, "host-time limit in seconds (default 600; exit 4)")
        ->check(CLI::PositiveNumber);
    cmd.add_option("--stop-on", stop_text, "end the run successfully once the console has printed this text");
    cmd.add_option("--trace", trace_file, "write every peripheral access to this CSV file");
    cmd.add_option("--eflash", eflash_file, "eflash image file, loaded before and saved after the run");
    cmd.add_flag("--strict-eflash", strict_eflash, "an eflash access during an erase or program is a bus error");
    cmd.add_flag("--stats", stats, "print instruction and time figures on standard error");
    cmd.add_flag("--quiet", quiet, "do not copy the console to standard output");
    cmd.add_option("--press-button", button_presses,
                   "press the board's button (GPIOC pin 13) at this virtual time in seconds, for 50 ms; repeatable")
        ->check(CLI::NonNegativeNumber);
}

int run_board(const RunOptions& o) {
    if (o.image.empty() && o.eflash_file.empty()) {
        std::cerr << "trelvan-sim: nothing to run: give an ELF image or --eflash FILE\n";
        return kExitBadInput;
    }
    BoardConfig config;
    config.strict_eflash = o.strict_eflash;
    Board board(config);
    try {
        if (!o.eflash_file.empty()) load_eflash_file(board, o.eflash_file);
        if (!o.image.empty()) board.load(ElfImage(o.image));
    } catch (const SimError& e) {
        std::cerr << "trelvan-sim: " << e.what() << "\n";
        return kExitBadInput;
    }
    if (!o.quiet)
        board.console_sink = [](char c) {
            std::fputc(c, stdout);
            if (c == '\n') std::fflush(stdout);
        };
    board.trace().enabled = !o.trace_file.empty();
    board.set_time_limit(o.time_limit);
    board.set_host_time_limit(o.host_time_limit);
    if (!o.stop_text.empty()) board.stop_on_console(o.stop_text);

    auto host_start = std::chrono::steady_clock::now();
    int code = 0;
    try {
        board.reset();
        for (double at : o.button_presses) {
            board.schedule_seconds(at, [&board] { press_button(board); });
            board.schedule_seconds(at + kButtonPressSeconds, [&board] { release_button(board); });
        }
        RunResult r = board.run();
        std::fflush(stdout);
        switch (r.reason) {
            case StopReason::Exit: code = r.status; break;
            case StopReason::ConsoleText: code = 0; break;
            case StopReason::TimeLimit:
                std::cerr << "trelvan-sim: " << r.message << " (" << o.time_limit << " s)"
                          << (o.stop_text.empty() ? "" : " before the console printed the stop text") << "\n";
                code = kExitTimeLimit;
                break;
            case StopReason::HostTimeLimit:
                std::cerr << "trelvan-sim: " << r.message << " (" << o.host_time_limit << " s)\n";
                code = kExitHostTimeLimit;
                break;
            default:
                std::cerr << "trelvan-sim: " << r.message << "\n";
                code = kExitFault;
        }
    } catch (const SimError& e) {
        std::fflush(stdout);
        std::cerr << "trelvan-sim: " << e.what() << "\n";
        code = kExitFault;
    }
    double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
    try {
        if (!o.trace_file.empty()) write_trace(board.trace(), o.trace_file);
        if (!o.eflash_file.empty()) save_eflash_file(board, o.eflash_file);
    } catch (const SimError& e) {
        std::cerr << "trelvan-sim: " << e.what() << "\n";
        return kExitFault;
    }
    if (o.stats) {
        std::fprintf(stderr,
                     "trelvan-sim: %llu instructions, %llu cycles, %.6f s virtual, %.3f s host, %.1f M instr/s, "
                     "%.1fx real time\n",
                     (unsigned long long)board.instructions(), (unsigned long long)board.cycles(), board.seconds(),
                     host_s, board.instructions() / host_s / 1e6, board.seconds() / host_s);
    }
    const auto& flags = board.trace().flags();
    if (!flags.empty() && !o.quiet)
        std::fprintf(stderr, "trelvan-sim: %zu model warning(s); first: %s: %s\n", flags.size(),
                     flags.front().block.c_str(), flags.front().message.c_str());
    return code;
}

}  // namespace trelvan::sim

int main(int argc, char** argv) {
    using namespace trelvan::sim;
    CLI::App app{"trelvan-sim: the virtual TRELVAN board"};
    app.require_subcommand(1);
    // Bad arguments: one line that says what is wrong.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return std::string("trelvan-sim: ") + e.what() + " (see --help)\n";
    });
    CLI::App* run = app.add_subcommand("run", "run a firmware image from reset");
    RunOptions run_options(*run);
    register_commands(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }
    if (run->parsed()) return run_board(run_options);
    return run_commands(app);
}
