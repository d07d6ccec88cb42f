// AES benchmarks on the board: the fault-injection campaign of the protected
// path, and instructions per block against the floor of the register
// traffic one block needs. Deterministic: fixed seeds, instruction counts.
#include <cstdio>
#include <exception>

#include "aes_board.h"
#include "campaign.h"

using namespace aes_test;

namespace {

// Engine register accesses one block needs: 4 DATAIN writes, the CTRL
// read-modify-write (2), one STATE read, the STATE acknowledgement and
// 4 DATAOUT reads.
constexpr double kFloorAccesses = 12;

// Averages over the added blocks of a longer call; call_overhead is what a one-block call costs
// beyond one such average block.
struct PerBlock {
    double instructions, engine_accesses, state_polls;
    uint64_t call_overhead;
};

// Two calls on the same board, of 1 and 1 + n blocks, are subtracted so that the fixed cost of a
// call cancels out. With n = 16, 500 and 2100 instructions would give 1600 / 16 = 100 per block
// and an overhead of 400.
PerBlock measure(const char* fn, uint8_t op, uint8_t mode, uint32_t security, uint32_t misalign) {
    AesBoard b;
    b.set_key_u8(hex("2b7e151628aed2a6abf7158809cf4f3c"));
    // Returns the instructions of one call and hands back two counts from the trace: engine takes
    // every access in the register range, polls only the reads of kState, so writes to that
    // register are in the first count alone.
    auto one_call = [&](uint32_t blocks, uint64_t* engine, uint64_t* polls) {
        // Buffers of the previous call are released first; addresses from it must not be used
        // again.
        b.h.free_all();
        uint32_t in = b.place(Bytes(16 * blocks, 0x3C), misalign), out = b.buffer(16 * blocks, misalign);
        uint32_t iv = b.place(Bytes(16, 0x5A), misalign);
        // Cleared after the buffers are placed and just before the call, so the counts start with
        // the call itself.
        b.h.trace().clear();
        // A failed call has no meaningful cost per block; the exception ends the whole run through
        // main's handler.
        if (b.crypt(fn, in, out, blocks, op, mode, iv, security) != kPass) throw std::runtime_error("call failed");
        *engine = b.h.trace().in_range(kAesBase, kAesBase + 0x28).size();
        *polls = b.h.trace().filter([](const Access& a) { return !a.write && a.addr == kState; }).size();
        return b.h.last_instructions();
    };
    // Protected blocks vary with their random waits: average over many.
    const uint32_t n = security == kNormal ? 16 : 256;
    uint64_t e1, p1, en, pn;
    // The initialisers run left to right, so the one-block call comes first, and all four counts
    // are filled before the next line reads them.
    uint64_t i1 = one_call(1, &e1, &p1), in = one_call(1 + n, &en, &pn);
    // The cast drops the fraction of the average: at 100.7 instructions per block, 100 are taken
    // from the one-block call.
    return {double(in - i1) / n, double(en - e1) / n, double(pn - p1) / n, i1 - uint64_t(double(in - i1) / n)};
}

}  // namespace

int main() try {
    std::printf("AES benchmarks (virtual board, deterministic)\n\n");

    const unsigned calls = 1000;
    CampaignStats s = run_campaign(calls, 0xFA017);
    std::printf("Fault campaign, protected path: %u calls with one corrupted engine run each\n", s.faulted_calls);
    std::printf("  (ECB/CBC, encrypt/decrypt, 1-16 blocks, 128/192/256-bit keys, word and byte entry points;\n");
    std::printf("   random block, run, word and bit)\n");
    std::printf("  detected (AES_FAIL)                      %u / %u\n", s.detected, s.faulted_calls);
    std::printf("  AES_PASS with a wrong block              %u\n", s.pass_with_wrong_output);
    // The three block checks from here on are set against the detected calls, not against all
    // faulted ones.
    std::printf("  failing block all zero                   %u / %u\n", s.failing_block_zero, s.detected);
    std::printf("  blocks before it correct                 %u / %u\n", s.earlier_blocks_correct, s.detected);
    std::printf("  blocks after it untouched                %u / %u\n", s.later_blocks_untouched, s.detected);
    std::printf("  injected fault never reached             %u\n", s.fault_not_applied);
    std::printf("  same number without faults: correct      %u / %u\n", s.clean_correct, s.clean_calls);
    std::printf("  clock or generator left on               %u\n\n", s.clock_or_generator_left_on);

    struct Row {
        const char* name;
        const char* fn;
        uint8_t op, mode;
        uint32_t security, misalign;
    } rows[] = {
        {"normal ECB encrypt, words", "HAL_AES_Crypt", kEnc, kEcb, kNormal, 0},
        {"normal CBC encrypt, words", "HAL_AES_Crypt", kEnc, kCbc, kNormal, 0},
        {"normal CBC decrypt, words", "HAL_AES_Crypt", kDec, kCbc, kNormal, 0},
        {"normal ECB encrypt, bytes (odd)", "HAL_AES_Crypt_U8", kEnc, kEcb, kNormal, 1},
        {"normal CBC encrypt, bytes (odd)", "HAL_AES_Crypt_U8", kEnc, kCbc, kNormal, 1},
        {"normal CBC decrypt, bytes (odd)", "HAL_AES_Crypt_U8", kDec, kCbc, kNormal, 1},
        {"protected ECB encrypt, words", "HAL_AES_Crypt", kEnc, kEcb, kProtected, 0},
        {"protected CBC encrypt, words", "HAL_AES_Crypt", kEnc, kCbc, kProtected, 0},
        {"protected CBC decrypt, words", "HAL_AES_Crypt", kDec, kCbc, kProtected, 0},
        {"protected CBC decrypt, bytes (odd)", "HAL_AES_Crypt_U8", kDec, kCbc, kProtected, 1},
    };
    std::printf("Instructions per block (floor: %.0f engine register accesses per block, one STATE poll;\n",
                kFloorAccesses);
    std::printf("the engine model needs %llu cycles per block run)\n", (unsigned long long)Aes::kBlockCycles);
    std::printf("  %-36s %10s %8s %12s %10s %14s\n", "path", "instr/blk", "x floor", "engine acc.", "polls", "call overhead");
    for (const Row& r : rows) {
        // Each row gets a board of its own, so no row starts from the state another left.
        PerBlock p = measure(r.fn, r.op, r.mode, r.security, r.misalign);
        std::printf("  %-36s %10.1f %8.2f %12.1f %10.1f %14llu\n", r.name, p.instructions, p.instructions / kFloorAccesses,
                    p.engine_accesses, p.state_polls, (unsigned long long)p.call_overhead);
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "aes_bench: %s\n", e.what());
    return 1;
}
