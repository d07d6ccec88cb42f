// Instructions the cache operations execute on the board: per line slot of a
// whole-cache walk and per 32 bytes of a by-address range, beside the floor of
// one store per line. Deterministic counts, one run.
#include <cstdio>
#include <exception>
#include <string>

#include "trelvan/sim/harness.h"
#include "trelvan/sim/nvic.h"

using namespace trelvan::sim;

namespace {

uint64_t walk_cost(Harness& h, const char* fn, uint32_t last_set, uint32_t last_way) {
    h.board().find<Scb>()->set_cache_geometry(last_set, last_way);
    h.board().find<Scb>()->write(0x014, 4, 0x201);  // DC off, so that EnableD walks
    h.call(fn);
    return h.last_instructions();
}

uint64_t range_cost(Harness& h, const char* fn, uint32_t bytes) {
    h.call(fn, {0x20000000, bytes});
    return h.last_instructions();
}

}  // namespace

int main() try {
    Harness h(TRELVAN_FW_DIR "/tests/firmware/cache_test/cache_test.elf");

    std::printf("Whole-cache operations, 16 KB 4-way (512 line slots); floor 1 store per slot\n");
    std::printf("%-36s %10s %10s %10s\n", "operation", "total", "per slot", "fixed");
    for (const char* fn : {"System_InvalidateDAccelerate", "System_CleanDAccelerate",
                           "System_CleanInvalidateDAccelerate", "System_EnableDAccelerate",
                           "System_DisableDAccelerate"}) {
        const uint64_t full = walk_cost(h, fn, 127, 3);  // 512 slots
        const uint64_t half = walk_cost(h, fn, 63, 3);   // 256 slots
        const double per_slot = double(full - half) / 256.0;
        std::printf("%-36s %10llu %10.2f %10.0f\n", fn, (unsigned long long)full, per_slot,
                    double(full) - 512.0 * per_slot);
    }

    std::printf("\nBy-address operations; floor 1 store per 32 bytes\n");
    std::printf("%-44s %10s %10s %10s\n", "operation", "4 KB", "per 32 B", "fixed");
    for (const char* fn : {"System_InvalidateDAccelerate_by_Addr", "System_CleanDAccelerate_by_Addr",
                           "System_CleanInvalidateDAccelerate_by_Addr"}) {
        const uint64_t big = range_cost(h, fn, 4096);    // 128 lines
        const uint64_t small = range_cost(h, fn, 2048);  // 64 lines
        const double per_line = double(big - small) / 64.0;
        std::printf("%-44s %10llu %10.2f %10.0f\n", fn, (unsigned long long)big, per_line,
                    double(big) - 128.0 * per_line);
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "cache_bench: %s\n", e.what());
    return 1;
}
