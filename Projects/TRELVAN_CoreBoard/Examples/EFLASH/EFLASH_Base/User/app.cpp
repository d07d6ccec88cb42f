// The eflash test: erase, check, program, read, check, then erase-and-program
// with backup and check again, timing each eflash call with the tick.
#include "app.h"

#include <stdio.h>

#include "hal_eflash.h"
#include "hal_tick.h"

extern "C" {

// Runs one pass of the eflash test over a fixed region and reports on the console. g_txBuffer
// holds the expected pattern and g_rxBuffer what was read back; each stage relies on the flash
// content left by the one before. A failed call is only reported, and the checks that follow still
// run.
alignas(8) uint8_t g_txBuffer[APP_TEST_SIZE];
alignas(8) uint8_t g_rxBuffer[APP_TEST_SIZE];

void APP_Test(void)
{
    int i;
    uint32_t starttick;
    uint32_t delay;
    uint8_t ret;
    uint32_t errorCount;

    printf("\r\neflash test,addr:%d, size : %d KB\r\n", (int)APP_TEST_ADDR, (int)(APP_TEST_SIZE / 1024));

    for (i = 0; i < (int)APP_TEST_SIZE; i++) {
        // The pattern repeats every 256 bytes: offset 0 holds 0x66 and offset 0x9A wraps to 0x00.
        g_txBuffer[i] = (uint8_t)(i + 0x66);
    }

    starttick = HAL_GetTick();
    ret = HAL_EFLASH_Erase(APP_TEST_ADDR, APP_TEST_SIZE);
    delay = HAL_GetTick() - starttick;
    printf("erase time:%d ms\r\n", (int)delay);
    if (ret != HAL_OK) {
        puts("erase operation fail\r");
    }

    HAL_EFLASH_Read(APP_TEST_ADDR, g_rxBuffer, APP_TEST_SIZE);
    for (i = 0; i < (int)APP_TEST_SIZE; i++) {
        if (g_rxBuffer[i] != 0xFF) {
            break;
        }
    }
    // The index reaches the full size only if no byte broke the loop.
    puts(i == (int)APP_TEST_SIZE ? "erase ok\r" : "erase check fail\r");

    starttick = HAL_GetTick();
    // The cast to words relies on the alignment given to g_txBuffer.
    ret = HAL_EFLASH_ProgramWords(APP_TEST_ADDR, (const uint32_t *)g_txBuffer, APP_TEST_WORDS);
    delay = HAL_GetTick() - starttick;
    printf("program time:%d ms\r\n", (int)delay);
    if (ret != HAL_OK) {
        puts("program operation fail\r");
    }

    starttick = HAL_GetTick();
    HAL_EFLASH_Read(APP_TEST_ADDR, g_rxBuffer, APP_TEST_SIZE);
    delay = HAL_GetTick() - starttick;
    printf("read time:%d ms\r\n", (int)delay);

    errorCount = 0;
    for (i = 0; i < (int)APP_TEST_SIZE; i++) {
        if (g_txBuffer[i] != g_rxBuffer[i]) {
            printf("error offset:%d,read:%02x,should:%02x,\r\n", i, g_rxBuffer[i], g_txBuffer[i]);
            errorCount++;
        }
        // Ends the listing after 101 mismatches, so a wholly failed program does not flood the
        // console.
        if (errorCount > 100) {
            break;
        }
    }
    puts(errorCount == 0 ? "program ok\r" : "program check fail\r");

    for (i = 0; i < (int)APP_TEST_SIZE; i++) {
        // Differs from the first pattern at every offset (offset 0 is now 0xC9, not 0x66), so data
        // left from the first programming cannot pass the last check.
        g_txBuffer[i] = (uint8_t)(i - 0x37);
    }

    starttick = HAL_GetTick();
    ret = HAL_EFLASH_BackupEraseProgram(APP_TEST_ADDR, g_txBuffer, APP_TEST_SIZE);
    delay = HAL_GetTick() - starttick;
    printf("backup erase program time:%d ms\r\n", (int)delay);
    if (ret != HAL_OK) {
        puts("backup erase program operation fail\r");
    }

    starttick = HAL_GetTick();
    HAL_EFLASH_Read(APP_TEST_ADDR, g_rxBuffer, APP_TEST_SIZE);
    delay = HAL_GetTick() - starttick;
    printf("read time:%d ms\r\n", (int)delay);

    for (i = 0; i < (int)APP_TEST_SIZE; i++) {
        if (g_txBuffer[i] != g_rxBuffer[i]) {
            break;
        }
    }
    puts(i == (int)APP_TEST_SIZE ? "backup erase program ok\r" : "backup erase program check fail\r");
}

}  // extern "C"
