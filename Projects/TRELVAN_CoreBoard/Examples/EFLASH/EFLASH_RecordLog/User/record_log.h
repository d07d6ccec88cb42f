/*
 * A log of fixed-size records in two eflash pages that survives a power cut
 * at any point of any erase or program.
 *
 * Each 16-byte slot holds one record: sequence number, two data words, and a
 * check word over the three, programmed in that order, so a record whose
 * programming was cut never checks. A page holds 32 slots; records go into
 * the current page's next unwritten slot (a torn slot is skipped, never
 * written over); when the page is full, the other page (the older records)
 * is erased and takes the next record. At boot, LOG_Recover finds the record
 * with the highest sequence number among the valid ones: its page is the
 * current one, and the next free slot lies after that page's last written slot.
 *
 * Use: LOG_Recover once at boot, then LOG_Append. Not reentrant.
 */
#ifndef RECORD_LOG_H
#define RECORD_LOG_H

#include <stdint.h>

#include "hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_PAGE_A      0x0004FC00u /* the last two pages of the eflash */
#define LOG_PAGE_B      0x0004FE00u
#define LOG_SLOT_BYTES  16u
#define LOG_SLOTS       32u         /* per 512-byte page */

typedef struct {
    uint32_t seq;   /* from 1 */
    uint32_t data[2];
    uint32_t check;
} LOG_Record;

typedef struct {
    uint32_t last_seq;   /* 0: the log is empty */
    uint32_t page;       /* the current page */
    uint32_t next_slot;  /* LOG_SLOTS: the current page is full */
    uint32_t valid;      /* records that check, in both pages */
    uint32_t torn;       /* written slots that do not check */
} LOG_State;

/* The check word of a record (bit 0 clear: never an unwritten word). */
uint32_t LOG_Check(const LOG_Record *r);
/* A slot holds a record the log takes. */
int LOG_IsValid(const LOG_Record *r);
/* Scans both pages and sets up the append position. */
void LOG_Recover(LOG_State *s);
/* Appends a record with the next sequence number; HAL_OK when it reads back. */
HAL_ResultTypeDef LOG_Append(LOG_State *s, uint32_t data0, uint32_t data1);

#ifdef __cplusplus
}
#endif

#endif /* RECORD_LOG_H */
