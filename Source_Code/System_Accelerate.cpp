// Level-1 cache control through the SCB of the core: CCR enable bits, the
// set/way walk for whole-cache maintenance, and the line loop by address.
#include "System_Accelerate.h"

#include "hal_reg.h"
#include "trelvan.h"

namespace {

constexpr uint32_t kLineSize = 32;          // bytes per data-cache line
constexpr uint32_t kCsselrL1Data = 0;       // CSSELR: level-1 data cache

// CCSIDR fields: sets minus 1 and ways minus 1.
constexpr uint32_t kCcsidrSetsShift = 13, kCcsidrSetsMask = 0x7FFF;
constexpr uint32_t kCcsidrWaysShift = 3, kCcsidrWaysMask = 0x3FF;

// Set/way word of DCISW, DCCSW and DCCISW: way in 31:30, set in 13:5.
constexpr uint32_t kSwWayShift = 30, kSwWayMask = 0x3;
constexpr uint32_t kSwSetShift = 5, kSwSetMask = 0x1FF;

constexpr uint32_t set_way_word(uint32_t set, uint32_t way)
{
    return ((way & kSwWayMask) << kSwWayShift) | ((set & kSwSetMask) << kSwSetShift);
}
static_assert(set_way_word(127, 3) == 0xC0000FE0u, "set/way word layout");

// Writes the set/way word of every line slot of the level-1 data cache to
// `reg`: sets from the highest down to 0, within each set the ways from the
// highest down to 0.
void dcache_walk(volatile uint32_t &reg)
{
    SCB->CSSELR = kCsselrL1Data;
    __DSB();  // the selection must take effect before CCSIDR is read
    const uint32_t ccsidr = SCB->CCSIDR;
    const uint32_t last_set = (ccsidr >> kCcsidrSetsShift) & kCcsidrSetsMask;
    const uint32_t last_way = (ccsidr >> kCcsidrWaysShift) & kCcsidrWaysMask;
    for (uint32_t set = last_set;; --set) {
        uint32_t word = set_way_word(set, last_way);
        for (uint32_t way = last_way;; --way) {
            reg = word;
            if (way == 0) break;
            // Next lower way; bits 31:30 wrap as the way's low 2 bits do.
            word -= 1u << kSwWayShift;
        }
        if (set == 0) break;
    }
}

// Writes to `reg` an address in every line that [addr, addr + dsize) touches.
// The first line is taken from its start, so a range that begins inside a
// line still reaches the line that holds its last byte; for a line-aligned
// range the writes are addr, addr + 32, ... (dsize + 31) / 32 of them.
void dcache_by_addr(volatile uint32_t &reg, const uint32_t *addr, int32_t dsize)
{
    __DSB();  // earlier stores reach the cache before its lines are maintained
    if (dsize > 0) {
        const uint32_t start = (uint32_t)(uintptr_t)addr;
        uint32_t op_addr = start & ~(kLineSize - 1);
        // From the line holding addr to the line holding the last byte; the
        // sum is at most 31 + (2^31 - 1) + 31, so it cannot wrap.
        uint32_t lines = ((start & (kLineSize - 1)) + (uint32_t)dsize + (kLineSize - 1)) / kLineSize;
        for (; lines != 0; --lines) {
            reg = op_addr;
            op_addr += kLineSize;
        }
    }
    __DSB();
    __ISB();
}

}  // namespace

void System_EnableIAccelerate(void)
{
    __DSB();
    __ISB();
    SCB->ICIALLU = 0;
    // The invalidation completes, and no stale fetch is in flight, before
    // the cache starts serving instructions.
    __DSB();
    __ISB();
    hal_set_bits(&SCB->CCR, SCB_CCR_IC);
    __DSB();
    __ISB();
}

void System_DisableIAccelerate(void)
{
    __DSB();
    __ISB();
    // No barrier between the two writes: the invalidate reaches the cache
    // before IC is cleared, and both complete at the barriers below.
    SCB->ICIALLU = 0;
    hal_clear_bits(&SCB->CCR, SCB_CCR_IC);
    __DSB();
    __ISB();
}

void System_InvalidateIAccelerate(void)
{
    __DSB();
    __ISB();
    SCB->ICIALLU = 0;
    __DSB();
    __ISB();
}

void System_EnableDAccelerate(void)
{
    // Already on: the invalidation below would discard dirty lines.
    if (SCB->CCR & SCB_CCR_DC) return;
    dcache_walk(SCB->DCISW);
    __DSB();  // every line invalid before DC is set
    hal_set_bits(&SCB->CCR, SCB_CCR_DC);
    __DSB();
    __ISB();
}

void System_DisableDAccelerate(void)
{
    // Emptied while still on, so every dirty line is written back before
    // the cache stops being looked up.
    dcache_walk(SCB->DCCISW);
    __DSB();
    __ISB();
    hal_clear_bits(&SCB->CCR, SCB_CCR_DC);
    __DSB();
    __ISB();
}

void System_InvalidateDAccelerate(void)
{
    dcache_walk(SCB->DCISW);
    __DSB();
    __ISB();
}

void System_CleanDAccelerate(void)
{
    dcache_walk(SCB->DCCSW);
    __DSB();
    __ISB();
}

void System_CleanInvalidateDAccelerate(void)
{
    dcache_walk(SCB->DCCISW);
    __DSB();
    __ISB();
}

void System_InvalidateDAccelerate_by_Addr(uint32_t *addr, int32_t dsize)
{
    dcache_by_addr(SCB->DCIMVAC, addr, dsize);
}

void System_CleanDAccelerate_by_Addr(uint32_t *addr, int32_t dsize)
{
    dcache_by_addr(SCB->DCCMVAC, addr, dsize);
}

void System_CleanInvalidateDAccelerate_by_Addr(uint32_t *addr, int32_t dsize)
{
    dcache_by_addr(SCB->DCCIMVAC, addr, dsize);
}
