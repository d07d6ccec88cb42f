// Host speed of the example firmware: the run up to the fifth idle line of
// its count-down (about six seconds of virtual time), as instructions and as
// the ratio of virtual to host time, for each way the board can run it, side
// by side in one run: the per-instruction engine or block counting, and a
// busy eflash STATUS read held 16 cycles (as the board once did) or until
// the operation ends.
#include <chrono>
#include <cstdio>

#include "efc.h"
#include "trelvan/sim/board.h"
#include "trelvan/sim/elf.h"

int main() {
    using namespace trelvan::sim;
    struct Way { const char* name; bool per_instruction; uint64_t status_hold; };
    const Way ways[] = {
        {"per instruction, STATUS held 16 cycles", true, 16},
        {"per instruction, STATUS held to the end", true, 0},
        {"per block, STATUS held 16 cycles", false, 16},
        {"per block, STATUS held to the end", false, 0},
    };
    std::printf("EFLASH_Base from reset to the fifth idle line\n");
    std::printf("%-42s %12s %12s %10s %8s %10s\n", "board", "instructions", "cycles", "virtual s", "host s",
                "x real time");
    for (const Way& w : ways) {
        BoardConfig config;
        config.per_instruction = w.per_instruction;
        Board board(config);
        Efc::Timings t = board.find<Efc>()->timings();
        t.busy_status_hold = w.status_hold;
        board.find<Efc>()->set_timings(t);
        board.load(ElfImage(std::string(TRELVAN_FW_DIR) +
                            "/Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf"));
        board.reset();
        board.trace().enabled = false;
        board.set_time_limit(20);
        board.stop_on_console("idle 0\r\n");
        auto start = std::chrono::steady_clock::now();
        RunResult r = board.run();
        double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (r.reason != StopReason::ConsoleText) {
            std::fprintf(stderr, "example_bench: the run stopped early: %s\n", r.message.c_str());
            return 1;
        }
        std::printf("%-42s %12llu %12llu %10.6f %8.3f %10.2f\n", w.name, (unsigned long long)board.instructions(),
                    (unsigned long long)board.cycles(), board.seconds(), host_s, board.seconds() / host_s);
    }
    return 0;
}
