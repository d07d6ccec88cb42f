// Speed of the board: host instructions per second on three kinds of loop,
// and how much faster than real time a WFI-based delay runs. Ratios measured
// within one run; the instruction counts themselves are deterministic.
#include <chrono>
#include <cstdio>

#include "trelvan/sim/harness.h"

using namespace trelvan::sim;

namespace {

struct Figure {
    uint64_t instructions;
    double host_s;
    double virtual_s;
};

Figure measure(Harness& h, const char* fn, uint32_t arg) {
    double v0 = h.board().seconds();
    auto t0 = std::chrono::steady_clock::now();
    h.call(fn, {arg}, 4'000'000'000ull);
    double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {h.last_instructions(), host, h.board().seconds() - v0};
}

}  // namespace

int main() {
    Harness h(TRELVAN_FW_DIR "/tests/firmware/board_test/board_test.elf");
    h.trace().enabled = false;
    std::printf("%-26s %14s %10s %14s\n", "loop", "instructions", "host s", "M instr/s");
    struct Loop { const char* name; const char* fn; uint32_t n; };
    for (const Loop& l : {Loop{"register-only", "bench_register_loop", 20'000'000},
                          Loop{"memory-bound (SRAM)", "bench_memory_loop", 5'000'000},
                          Loop{"polled register (UART FR)", "bench_poll_loop", 2'000'000}}) {
        Figure f = measure(h, l.fn, l.n);
        std::printf("%-26s %14llu %10.3f %14.1f\n", l.name, (unsigned long long)f.instructions, f.host_s,
                    f.instructions / f.host_s / 1e6);
    }
    // The slow paths: stores into eflash, and a fault storm with the stack there.
    Harness s(TRELVAN_FW_DIR "/tests/firmware/board_test/run_loop_test.elf");
    s.trace().enabled = false;
    struct Slow { const char* name; const char* fn; uint32_t n; };
    for (const Slow& l : {Slow{"eflash stores, plain", "eflash_store_loop", 200'000},
                          Slow{"eflash stores, writeback", "eflash_writeback_store_loop", 200'000},
                          Slow{"eflash store multiple", "eflash_store_multiple_loop", 100'000},
                          Slow{"fault storm, stack in eflash", "eflash_stack_fault_storm", 0}}) {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t start = s.board().instructions();
        try {
            s.call(l.fn, {l.n}, 2'000'000);
        } catch (const SimError&) {
            // the storm never returns: its budget ends it
        }
        double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        uint64_t n = s.board().instructions() - start;
        std::printf("%-26s %14llu %10.3f %14.2f\n", l.name, (unsigned long long)n, host, n / host / 1e6);
    }
    Figure d = measure(h, "bench_wfi_delay", 1000);
    std::printf("WFI delay of %.3f s virtual: %llu instructions, %.4f s host, %.0fx faster than real time\n",
                d.virtual_s, (unsigned long long)d.instructions, d.host_s, d.virtual_s / d.host_s);
    return 0;
}
