// Instructions per 64-byte block on the virtual board, for SHA1_transform and
// SHA256_transform alone and for blocks that HAL_SHA*_Update transforms in
// place, next to the floor that the register traffic of a block sets.
//
// Floor: one instruction per engine or RCC access of a block, counted from the
// trace. Schedule arithmetic: the ALU operations of the expansion of W[16..]
// (SHA-1: 3 EOR + 1 ROR per word; SHA-256: sigma0 and sigma1 three each plus
// three ADD per word). Aim: at most 1.5 x (floor + schedule arithmetic).
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "sha_common.h"
#include "trelvan/sim/harness.h"

using namespace sha_test;
using trelvan::sim::Harness;

namespace {

struct Figures {
    uint64_t transform, transform_odd, update_per_block, accesses, arithmetic;
};

Figures measure(const Algo& a) {
    Harness h(TRELVAN_FW_DIR "/tests/firmware/sha_test/sha_test.elf");
    uint32_t ctx = h.alloc(a.ctx_size());
    constexpr uint32_t kBlocks = 16;
    uint32_t msg = h.alloc_bytes(pattern(64 * kBlocks));
    h.call(a.fn("Init"), {ctx});

    h.trace().clear();
    h.call(a.transform(), {ctx, msg});
    Figures f{};
    f.transform = h.last_instructions();
    f.accesses = h.trace().accesses().size();
    unsigned expanded = a.rounds - 16;
    f.arithmetic = expanded * (a.rounds == 80 ? 4 : 9);
    if (!h.trace().flags().empty()) throw std::runtime_error(h.trace().flags()[0].message);
    // A block at an odd address is read byte by byte.
    h.call(a.transform(), {ctx, msg + 1});
    f.transform_odd = h.last_instructions();

    // Update over 1 and over 1 + kBlocks blocks: the difference is the cost of
    // kBlocks in-place blocks, loop included.
    h.call(a.fn("Init"), {ctx});
    h.call(a.fn("Update"), {ctx, msg, 64});
    uint64_t one = h.last_instructions();
    h.call(a.fn("Init"), {ctx});
    h.call(a.fn("Update"), {ctx, msg, 64 * kBlocks});
    uint64_t many = h.last_instructions();
    f.update_per_block = (many - one) / (kBlocks - 1);
    return f;
}

}  // namespace

int main() {
    try {
        std::printf("%-8s %10s %10s %12s %8s %10s %8s %8s\n", "", "transform", "odd addr", "update/blk", "floor",
                    "schedule", "aim", "ratio");
        for (const Algo* a : {&kSha1, &kSha256}) {
            Figures f = measure(*a);
            uint64_t base = f.accesses + f.arithmetic;
            std::printf("%-8s %10llu %10llu %12llu %8llu %10llu %8llu %8.2f\n", a->name.c_str(),
                        (unsigned long long)f.transform, (unsigned long long)f.transform_odd,
                        (unsigned long long)f.update_per_block,
                        (unsigned long long)f.accesses, (unsigned long long)f.arithmetic,
                        (unsigned long long)(base * 3 / 2), double(f.transform) / double(base));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sha_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
