// The board side by side with its peers on the same machine code, in one run:
// QEMU's mps2-an505 (the same core) in its exact-counting mode (-icount
// shift=0) and its default mode, and libunicorn without any hook. Three loops
// (register-only, load/store, floating point); millions of instructions per
// second of host time and the board's ratio to each peer.
//
// Instruction counts come from the board (exact, deterministic). The peers
// run the same instructions: libunicorn the board's image itself, QEMU the
// same source built for its memory map, timed for n passes and for one pass
// so that its start-up cancels out. Each time is the best of a few runs.
#include <unicorn/unicorn.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trelvan/sim/elf.h"
#include "trelvan/sim/harness.h"

using namespace trelvan::sim;

namespace {

using Clock = std::chrono::steady_clock;
const std::string kBoardImage = TRELVAN_FW_DIR "/tests/firmware/peer_bench/peer_loops.elf";
const std::string kQemuImage = TRELVAN_FW_DIR "/tests/firmware/peer_bench/peer_loops_an505.elf";

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// libunicorn 2.0.1 as it comes: the board's memory map, no hook at all (or,
// to tell what calling one costs, an empty block hook).
class BareUnicorn {
public:
    explicit BareUnicorn(const ElfImage& image, bool empty_hook = false) : image_(image) {
        if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK)
            throw SimError("cannot start libunicorn");
        uc_hook h;
        if (empty_hook) uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&empty), nullptr, 1, 0);
        uc_mem_map(uc_, kEflashBase, kEflashSize, UC_PROT_READ | UC_PROT_EXEC);
        uc_mem_map(uc_, kSramBase, kSramSize, UC_PROT_ALL);
        for (const auto& seg : image.segments()) uc_mem_write(uc_, seg.addr, seg.data.data(), seg.data.size());
        uint16_t spin = 0xE7FE;  // "b .": where a call returns to
        uc_mem_write(uc_, kStub, &spin, sizeof spin);
    }
    ~BareUnicorn() { uc_close(uc_); }
    double call(const std::string& fn, uint32_t arg) {
        uint32_t sp = kSramBase + kSramSize - 0x100, lr = kStub | 1;
        uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
        uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
        uc_reg_write(uc_, UC_ARM_REG_R0, &arg);
        auto t0 = Clock::now();
        if (uc_emu_start(uc_, image_.address(fn) | 1, kStub, 0, 0) != UC_ERR_OK) throw SimError(fn + " failed on libunicorn");
        return since(t0);
    }

private:
    static void empty(uc_engine*, uint64_t, uint32_t, void*) {}
    static constexpr uint32_t kStub = kSramBase + kSramSize - 0x40;
    const ElfImage& image_;
    uc_engine* uc_ = nullptr;
};

bool have_qemu() { return std::system("command -v qemu-system-arm >/dev/null 2>&1") == 0; }

// Host seconds of one QEMU run of `loop` for n passes (start-up included).
double qemu_run(bool icount, char loop, uint32_t n) {
    std::string cmd = std::string("timeout 300 qemu-system-arm -M mps2-an505 -nographic -monitor none -serial none") +
                      (icount ? " -icount shift=0" : "") + " -semihosting-config enable=on,target=native,arg=" +
                      loop + ",arg=" + std::to_string(n) + " -kernel " + kQemuImage + " >/dev/null 2>&1";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) throw SimError("QEMU failed: " + cmd);
    return since(t0);
}

// Seconds QEMU spends on n - 1 passes: the best of a few runs each way.
double qemu_loop_seconds(bool icount, char loop, uint32_t n) {
    double one = 1e9, many = 1e9;
    for (int i = 0; i < 3; ++i) one = std::min(one, qemu_run(icount, loop, 1));
    for (int i = 0; i < 2; ++i) many = std::min(many, qemu_run(icount, loop, n));
    return many - one;
}

struct Loop { const char* name; const char* fn; char key; uint32_t passes; };
const Loop kLoops[] = {
    {"register-only", "peer_register_loop", 'r', 150'000'000},
    {"load/store (memcpy + CRC-32)", "peer_memory_loop", 'm', 60'000},
    {"floating point", "peer_fp_loop", 'f', 60'000'000},
};

// `--one ENGINE KEY PASSES`: one loop on one engine, for a host-instruction count.
int run_one(const std::string& engine, char key, uint32_t passes) {
    const Loop* loop = nullptr;
    for (const Loop& l : kLoops) if (l.key == key) loop = &l;
    if (!loop) throw SimError(std::string("no loop ") + key);
    if (engine == "board") {
        Harness board(kBoardImage);
        board.trace().enabled = false;
        board.call("peer_setup");
        board.call(loop->fn, {passes}, 1ull << 40);
        return 0;
    }
    if (engine != "libunicorn" && engine != "libunicorn-hook") throw SimError("no engine " + engine);
    ElfImage image(kBoardImage);
    BareUnicorn bare(image, engine == "libunicorn-hook");
    bare.call("peer_setup", 0);
    bare.call(loop->fn, passes);
    return 0;
}

// Host instructions (valgrind's callgrind counts them exactly) of one loop
// on each engine: those of 2n passes less those of n, so that start-up and
// translation cancel out.
void host_instructions(char key, uint32_t n, uint64_t guest) {
    if (std::system("command -v valgrind >/dev/null 2>&1") != 0) {
        std::printf("valgrind is not installed: no host-instruction counts\n");
        return;
    }
    auto count = [&](const char* engine, uint32_t passes) {
        std::string cmd = "valgrind --tool=callgrind --callgrind-out-file=/dev/null /proc/" +
                          std::to_string(getpid()) + "/exe --one " + engine + " " + key + " " +
                          std::to_string(passes) + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) throw SimError("cannot run " + cmd);
        char line[512];
        unsigned long long collected = 0;
        while (std::fgets(line, sizeof line, p))
            if (const char* c = std::strstr(line, "Collected : ")) collected = std::strtoull(c + 12, nullptr, 10);
        if (pclose(p) != 0 || !collected) throw SimError("no host-instruction count from " + cmd);
        return collected;
    };
    std::printf("\nhost instructions for %u passes (%llu guest instructions), from 2n less n passes:\n", n,
                (unsigned long long)guest);
    double bare = 0;
    for (const char* engine : {"libunicorn", "libunicorn-hook", "board"}) {
        double d = double(count(engine, 2 * n)) - double(count(engine, n));
        if (!bare) bare = d;
        std::printf("  %-16s %14.0f  %6.3f of bare  %6.1f per guest instruction\n", engine, d, d / bare, d / guest);
    }
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc == 5 && std::string(argv[1]) == "--one") return run_one(argv[2], argv[3][0], uint32_t(std::stoul(argv[4])));
    Harness board(kBoardImage);
    board.trace().enabled = false;
    board.call("peer_setup");
    ElfImage image(kBoardImage);
    BareUnicorn bare(image);
    bare.call("peer_setup", 0);
    bool qemu = have_qemu();
    if (!qemu) std::printf("qemu-system-arm is not installed: its columns stay empty\n");

    std::printf("%-30s %14s %10s %12s %12s %12s %9s %9s %9s\n", "loop", "instructions", "board", "QEMU icount",
                "QEMU", "libunicorn", "/ icount", "/ QEMU", "/ unicorn");
    std::printf("%-30s %14s %10s %12s %12s %12s %9s %9s %9s\n", "", "", "M instr/s", "M instr/s", "M instr/s",
                "M instr/s", "", "", "");
    uint64_t memory_pass = 0;
    for (const Loop& l : kLoops) {
        board.call(l.fn, {1}, 1ull << 40);
        uint64_t one = board.last_instructions();
        // The best of three, board and libunicorn in turn: the machine is shared.
        double board_s = 1e9, bare_s = 1e9;
        for (int i = 0; i < 3; ++i) {
            auto t0 = Clock::now();
            board.call(l.fn, {l.passes}, 1ull << 40);
            board_s = std::min(board_s, since(t0));
            bare_s = std::min(bare_s, bare.call(l.fn, l.passes));
        }
        uint64_t n = board.last_instructions();
        double board_rate = n / board_s / 1e6;
        double bare_rate = n / bare_s / 1e6;
        double icount_rate = 0, qemu_rate = 0;
        if (qemu) {
            icount_rate = (n - one) / qemu_loop_seconds(true, l.key, l.passes) / 1e6;
            qemu_rate = (n - one) / qemu_loop_seconds(false, l.key, l.passes) / 1e6;
        }
        std::printf("%-30s %14llu %10.0f %12.0f %12.0f %12.0f %9.2f %9.2f %9.2f\n", l.name, (unsigned long long)n,
                    board_rate, icount_rate, qemu_rate, bare_rate, qemu ? board_rate / icount_rate : 0.0,
                    qemu ? board_rate / qemu_rate : 0.0, board_rate / bare_rate);
        if (l.key == 'm') memory_pass = (n - one) / (l.passes - 1);
    }
    // What the board adds to libunicorn where both do the same work.
    const uint32_t n = 3000;
    host_instructions('m', n, memory_pass * n);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "peer_bench: %s\n", e.what());
    return 1;
}
