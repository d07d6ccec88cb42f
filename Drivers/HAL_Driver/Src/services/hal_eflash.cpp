// Eflash service: checked erase, program, read and erase-and-program with
// backup, built on the SRAM-resident page erase and word program routines.
#include "hal_eflash.h"

#include <string.h>

#include "hal_eflash_in_sram.h"
#include "trelvan.h"

namespace {

constexpr uint32_t kPage = EFLASH_PAGE_SIZE;
constexpr uint32_t kErasedWord = 0xFFFFFFFFu;

// Page image for the backup variant: the bytes of a page kept across its erase.
alignas(4) uint8_t g_page[kPage];

bool in_eflash(uint32_t addr, uint32_t bytes)
{
    return addr < EFLASH_BASE + EFLASH_SIZE && bytes <= EFLASH_BASE + EFLASH_SIZE - addr;
}

uint32_t eflash_word(uint32_t addr) { return *(const volatile uint32_t *)addr; }

bool reads_erased(uint32_t addr, uint32_t bytes)
{
    for (uint32_t a = addr; a < addr + bytes; a += 4) {
        if (eflash_word(a) != kErasedWord) {
            return false;
        }
    }
    return true;
}

// Programs every word and then checks them all, so that one bad word does not
// leave the rest of the range unwritten. An erased word needs no program.
bool program_and_verify(uint32_t addr, const void *src, uint32_t words)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(src);
    for (uint32_t i = 0; i < words; ++i) {
        uint32_t word;
        memcpy(&word, bytes + 4 * i, 4);
        if (word != kErasedWord) {
            HAL_EFLASH_ProgramWord_InSram(addr + 4 * i, word);
        }
    }
    return memcmp((const void *)addr, src, 4 * words) == 0;
}

}  // namespace

extern "C" {

HAL_ResultTypeDef HAL_EFLASH_Erase(uint32_t addr, uint32_t bytes)
{
    if (!in_eflash(addr, bytes) || addr % kPage != 0 || bytes % kPage != 0) {
        return HAL_ERROR;
    }
    for (uint32_t page = addr; page < addr + bytes; page += kPage) {
        HAL_EFLASH_ErasePage_InSram(page);
    }
    return reads_erased(addr, bytes) ? HAL_OK : HAL_ERROR;
}

HAL_ResultTypeDef HAL_EFLASH_ProgramWords(uint32_t addr, const uint32_t *src, uint32_t words)
{
    if (addr % 4 != 0 || words > EFLASH_SIZE / 4 || !in_eflash(addr, 4 * words) || (src == nullptr && words != 0)) {
        return HAL_ERROR;
    }
    return program_and_verify(addr, src, words) ? HAL_OK : HAL_ERROR;
}

HAL_ResultTypeDef HAL_EFLASH_Read(uint32_t addr, uint8_t *dst, uint32_t bytes)
{
    if (!in_eflash(addr, bytes) || (dst == nullptr && bytes != 0)) {
        return HAL_ERROR;
    }
    memcpy(dst, (const void *)addr, bytes);
    return HAL_OK;
}

HAL_ResultTypeDef HAL_EFLASH_BackupEraseProgram(uint32_t addr, const uint8_t *src, uint32_t bytes)
{
    if (!in_eflash(addr, bytes) || (src == nullptr && bytes != 0)) {
        return HAL_ERROR;
    }
    if (bytes == 0) {
        return HAL_OK;  // touches no page: nothing to erase
    }
    bool ok = true;
    const uint32_t end = addr + bytes;
    for (uint32_t page = addr & ~(kPage - 1); page < end; page += kPage) {
        // The page as it must read afterwards: its old bytes, the source over them.
        const uint32_t lo = page > addr ? page : addr;
        const uint32_t hi = page + kPage < end ? page + kPage : end;
        if (lo != page || hi != page + kPage) {
            memcpy(g_page, (const void *)page, kPage);
        }
        memcpy(g_page + (lo - page), src + (lo - addr), hi - lo);
        HAL_EFLASH_ErasePage_InSram(page);
        ok = program_and_verify(page, g_page, kPage / 4) && ok;
    }
    return ok ? HAL_OK : HAL_ERROR;
}

}  // extern "C"
