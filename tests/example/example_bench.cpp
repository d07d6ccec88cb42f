// Host speed of the example firmware: the run up to the fifth idle line of
// its count-down (about six seconds of virtual time), as instructions and as
// the ratio of virtual to host time measured within that one run.
#include <chrono>
#include <cstdio>

#include "trelvan/sim/board.h"
#include "trelvan/sim/elf.h"

int main() {
    using namespace trelvan::sim;
    Board board;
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
    std::printf("EFLASH_Base to the fifth idle line: %llu instructions, %llu cycles, %.6f s virtual\n",
                (unsigned long long)board.instructions(), (unsigned long long)board.cycles(), board.seconds());
    std::printf("host %.3f s: %.1f M instructions/s, %.2fx faster than real time\n", host_s,
                board.instructions() / host_s / 1e6, board.seconds() / host_s);
    return 0;
}
