// The board against QEMU's mps2-an505 in its exact-counting mode (-icount
// shift=0) on the workloads of tests/firmware/workloads (a state machine, an
// integer matrix multiply, a table-driven decoder, CRCs, a sort, double
// precision with SysTick at 1 kHz), in one run: millions of instructions per
// second of host time, the ratio board / QEMU-icount per workload and its
// median.
//
// Instruction counts come from the board. QEMU runs the same source built for
// its memory map, timed for n passes and for one so that its start-up
// cancels out; each time is the best of a few runs (the machine is shared).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "trelvan/sim/harness.h"

using namespace trelvan::sim;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kBoardImage = TRELVAN_FW_DIR "/tests/firmware/workloads/workloads.elf";
const std::string kQemuImage = TRELVAN_FW_DIR "/tests/firmware/workloads/workloads_an505.elf";
constexpr double kTargetInstructions = 60e6;  // per workload on the board

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double qemu_run(char key, uint32_t n) {
    std::string cmd = "timeout 300 qemu-system-arm -M mps2-an505 -nographic -monitor none -serial none -icount shift=0"
                      " -semihosting-config enable=on,target=native,arg=" +
                      std::string(1, key) + ",arg=" + std::to_string(n) + " -kernel " + kQemuImage + " >/dev/null 2>&1";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) throw SimError("QEMU failed: " + cmd);
    return since(t0);
}

double qemu_seconds(char key, uint32_t n) {
    double one = 1e9, many = 1e9;
    for (int i = 0; i < 3; ++i) one = std::min(one, qemu_run(key, 1));
    for (int i = 0; i < 2; ++i) many = std::min(many, qemu_run(key, n));
    return many - one;
}

struct Workload { const char* name; const char* fn; char key; };
const Workload kWorkloads[] = {
    {"state machine (tokenizer)", "wl_state_machine", 's'},
    {"integer matrix multiply", "wl_matmul", 'm'},
    {"table-driven decoder", "wl_decoder", 'd'},
    {"CRC-32 table, CRC-16 bitwise", "wl_crc", 'c'},
    {"sort (quicksort)", "wl_sort", 'q'},
    {"double precision, SysTick 1 kHz", "wl_fp64", 'f'},
};

}  // namespace

int main() try {
    bool qemu = std::system("command -v qemu-system-arm >/dev/null 2>&1") == 0;
    if (!qemu) std::printf("qemu-system-arm is not installed: its column stays empty\n");
    Harness board(kBoardImage);
    board.trace().enabled = false;
    std::printf("%-34s %12s %10s %12s %9s %13s\n", "workload", "instructions", "board", "QEMU icount", "ratio",
                "fast engine");
    std::printf("%-34s %12s %10s %12s %9s %13s\n", "", "", "M instr/s", "M instr/s", "", "share");
    std::vector<double> ratios;
    for (const Workload& w : kWorkloads) {
        board.call(w.fn, {1}, 1ull << 40);
        uint64_t one = board.last_instructions();
        uint32_t passes = uint32_t(std::max(2.0, kTargetInstructions / double(one)));
        double board_s = 1e9;
        uint64_t n = 0, fast = 0;
        for (int i = 0; i < 2; ++i) {
            uint64_t fast0 = board.board().engine_stats().fast_instructions;
            auto t0 = Clock::now();
            board.call(w.fn, {passes}, 1ull << 40);
            board_s = std::min(board_s, since(t0));
            n = board.last_instructions();
            fast = board.board().engine_stats().fast_instructions - fast0;
        }
        double board_rate = double(n) / board_s / 1e6;
        double icount_rate = qemu ? double(n - one) / qemu_seconds(w.key, passes) / 1e6 : 0;
        if (qemu) ratios.push_back(board_rate / icount_rate);
        std::printf("%-34s %12llu %10.0f %12.0f %9.2f %12.0f%%\n", w.name, (unsigned long long)n, board_rate,
                    icount_rate, qemu ? board_rate / icount_rate : 0.0, 100.0 * double(fast) / double(n));
    }
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        size_t m = ratios.size();
        double median = m % 2 ? ratios[m / 2] : (ratios[m / 2 - 1] + ratios[m / 2]) / 2;
        std::printf("median ratio board / QEMU-icount %.2f, lowest %.2f\n", median, ratios.front());
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "workload_bench: %s\n", e.what());
    return 1;
}
