// Host cost of the measurements: the same runs plain, with a profile (block
// counts and the call tree) and with coverage (the same, and IT blocks on
// the exact engine), side by side in one run; the cost as host nanoseconds
// per instruction and its ratio to the plain run (best of three each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "trelvan/sim/board.h"
#include "trelvan/sim/elf.h"
#include "trelvan/sim/harness.h"
#include "trelvan/sim/measure.h"

using namespace trelvan::sim;

namespace {

enum class Mode { Plain, Profile, Coverage };
const char* kModeName[] = {"plain", "--profile", "--coverage"};

// Host seconds and instructions of one run made by `run` on `board`.
struct Figure {
    double host_s = 1e9;
    uint64_t instructions = 0;
};

Figure timed(Board& board, const ElfImage& image, Mode mode, const std::function<void()>& run) {
    std::unique_ptr<Measurement> m;
    if (mode != Mode::Plain) m = std::make_unique<Measurement>(board, image, MeasureOptions{mode == Mode::Coverage});
    uint64_t before = board.instructions();
    auto t0 = std::chrono::steady_clock::now();
    run();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {s, board.instructions() - before};
}

void row(const char* workload, const Figure (&f)[3]) {
    double plain = f[0].host_s / double(f[0].instructions);
    for (int k = 0; k < 3; ++k) {
        double ns = f[k].host_s / double(f[k].instructions);
        std::printf("%-30s %-11s %12llu %10.2f %8.2f\n", workload, kModeName[k], (unsigned long long)f[k].instructions,
                    ns * 1e9, ns / plain);
    }
}

}  // namespace

int main() {
    std::printf("%-30s %-11s %12s %10s %8s\n", "run", "measuring", "instructions", "host ns/i", "ratio");
    const std::string example = TRELVAN_FW_DIR "/Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf";
    {
        Figure best[3];
        for (int turn = 0; turn < 3; ++turn) {
            for (int k = 0; k < 3; ++k) {
                Board board;
                ElfImage image(example);
                board.load(image);
                board.reset();
                board.trace().enabled = false;
                board.set_time_limit(20);
                board.stop_on_console("idle 0\r\n");
                Figure f = timed(board, image, Mode(k), [&] {
                    if (board.run().reason != StopReason::ConsoleText) throw SimError("example run stopped early");
                });
                if (f.host_s < best[k].host_s) best[k] = f;
            }
        }
        row("EFLASH_Base to \"idle 0\"", best);
    }
    struct Loop {
        const char* name;
        const char* fn;
        uint32_t n;
    };
    for (const Loop& l : {Loop{"register loop (board_test)", "bench_register_loop", 5'000'000},
                          Loop{"memory loop (board_test)", "bench_memory_loop", 2'000'000}}) {
        Figure best[3];
        for (int turn = 0; turn < 3; ++turn) {
            for (int k = 0; k < 3; ++k) {
                Harness h(TRELVAN_FW_DIR "/tests/firmware/board_test/board_test.elf");
                h.trace().enabled = false;
                Figure f = timed(h.board(), h.image(), Mode(k), [&] { h.call(l.fn, {l.n}, 4'000'000'000ull); });
                if (f.host_s < best[k].host_s) best[k] = f;
            }
        }
        row(l.name, best);
    }
    return 0;
}
