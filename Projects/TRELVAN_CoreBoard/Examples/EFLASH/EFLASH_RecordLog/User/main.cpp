// The record log example: recover the log at boot, check what it holds,
// append records up to LOG_TARGET, check again, report and idle.
//
// The data of record n is a function of n, so a record that checks but holds
// other data is a record the log should not have taken: "log corrupt".
#include <stdio.h>

#include "hal_tick.h"
#include "record_log.h"
#include "system_trelvan.h"
#include "trelvan_coreboard.h"

#define LOG_TARGET 80u /* records: fills page A, then B, then erases A */

static uint32_t data_of(uint32_t seq, int k) { return k == 0 ? seq * 0x9E3779B1u : ~seq ^ 0x5A5A0000u; }

// Every record the log takes holds its own data, and the current page's
// records run on without a gap up to the last one.
static int log_consistent(const LOG_State *s)
{
    uint32_t expect = 0;
    for (uint32_t page = LOG_PAGE_A; page <= LOG_PAGE_B; page += 512) {
        for (uint32_t i = 0; i < LOG_SLOTS; i++) {
            const LOG_Record *r = (const LOG_Record *)(page + i * LOG_SLOT_BYTES);
            if (!LOG_IsValid(r)) continue;
            if (r->seq > s->last_seq || r->data[0] != data_of(r->seq, 0) || r->data[1] != data_of(r->seq, 1)) {
                printf("log corrupt: slot %lu of page 0x%05lx holds record %lu with wrong data\r\n", (unsigned long)i,
                       (unsigned long)page, (unsigned long)r->seq);
                return 0;
            }
            if (page == s->page) {
                if (expect && r->seq != expect) {
                    printf("log corrupt: record %lu follows record %lu\r\n", (unsigned long)r->seq,
                           (unsigned long)(expect - 1));
                    return 0;
                }
                expect = r->seq + 1;
            }
        }
    }
    if (s->last_seq && expect != s->last_seq + 1) {
        printf("log corrupt: the current page ends before record %lu\r\n", (unsigned long)s->last_seq);
        return 0;
    }
    return 1;
}

static void idle(void)
{
    for (;;) HAL_Delay(1000);
}

int main(void)
{
    LOG_State log;

    HAL_Init();
    SystemClock_Config();
    BSP_UART_Init();
    get_reset_source();

    LOG_Recover(&log);
    printf("log: %lu records recovered, last %lu, %lu torn slots\r\n", (unsigned long)log.valid,
           (unsigned long)log.last_seq, (unsigned long)log.torn);
    if (!log_consistent(&log)) idle();
    while (log.last_seq < LOG_TARGET) {
        uint32_t seq = log.last_seq + 1;
        if (LOG_Append(&log, data_of(seq, 0), data_of(seq, 1)) != HAL_OK) {
            printf("log: append of record %lu failed\r\n", (unsigned long)seq);
            idle();
        }
    }
    if (log_consistent(&log)) printf("log ok: last record %lu\r\n", (unsigned long)log.last_seq);
    idle();
}
