/* The eflash example: a timed erase / program / read / verify of 20 KB. */
#ifndef APP_H
#define APP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define APP_TEST_ADDR 0x10000u           /* 40 pages of 512 bytes from here */
#define APP_TEST_SIZE 20480u             /* bytes */
#define APP_TEST_WORDS (APP_TEST_SIZE / 4u)

extern uint8_t g_txBuffer[APP_TEST_SIZE];
extern uint8_t g_rxBuffer[APP_TEST_SIZE];

/* One run of the test, reported on the console. */
void APP_Test(void);

#ifdef __cplusplus
}
#endif

#endif /* APP_H */
