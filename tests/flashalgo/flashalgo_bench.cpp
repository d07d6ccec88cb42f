// Figures of TRELVAN_eFlash and the Flash OS host: the size of PrgCode, the
// board's instructions and virtual time for one page and for the whole
// eflash, and the host seconds the whole-eflash program and verify took.
#include <chrono>
#include <cstdio>

#include "trelvan/sim/board.h"
#include "trelvan/sim/flash_loader.h"

using namespace trelvan::sim;

int main() {
    FlashAlgorithm algo(TRELVAN_FW_DIR "/FlashAlgo/TRELVAN_eFlash/TRELVAN_eFlash.elf");
    std::printf("TRELVAN_eFlash PrgCode: %u bytes (PrgData %u, DevDscr %zu)\n", algo.code_size(),
                uint32_t(algo.blob().size()) - algo.data_offset(), FlashDeviceInfo::kRecordSize);

    // One page on its own, for the per-call counts.
    {
        Board board;
        board.trace().enabled = false;
        FlashLoader loader(board, algo);
        std::vector<uint8_t> page(algo.device().page_size, 0x5A);
        uint64_t i0 = board.instructions();
        loader.init(0, board.core_clock_hz(), 1);
        uint64_t i1 = board.instructions();
        double t1 = board.seconds();
        loader.erase_sector(0x1000);
        uint64_t i2 = board.instructions();
        double t2 = board.seconds();
        loader.program_page(0x1000, page);
        uint64_t i3 = board.instructions();
        double t3 = board.seconds();
        std::printf("Init: %llu instructions\n", (unsigned long long)(i1 - i0));
        std::printf("EraseSector: %llu instructions, %.3f ms virtual\n", (unsigned long long)(i2 - i1), (t2 - t1) * 1e3);
        std::printf("ProgramPage (512 bytes): %llu instructions, %.3f ms virtual\n", (unsigned long long)(i3 - i2),
                    (t3 - t2) * 1e3);
    }

    // The whole eflash: every sector erased, every page programmed, all read back.
    Board board;
    board.trace().enabled = false;
    FlashLoader loader(board, algo);
    std::vector<uint8_t> image(kEflashSize);
    uint32_t x = 1;
    for (auto& b : image) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    auto start = std::chrono::steady_clock::now();
    FlashSummary s = loader.program({Segment{kEflashBase, image}});
    double host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("whole eflash (%u KB, %u sectors, %u pages): %llu instructions, %.3f s virtual, %.2f s host\n",
                s.bytes / 1024, s.sectors_erased, s.pages_programmed, (unsigned long long)board.instructions(),
                board.seconds(), host_s);
    return 0;
}
