// The two-page record log (record_log.h).
#include "record_log.h"

#include "hal_eflash.h"

namespace {

const LOG_Record *slot(uint32_t page, uint32_t i)
{
    return reinterpret_cast<const LOG_Record *>(page + i * LOG_SLOT_BYTES);
}

bool unwritten(const LOG_Record *r)
{
    return r->seq == 0xFFFFFFFFu && r->data[0] == 0xFFFFFFFFu && r->data[1] == 0xFFFFFFFFu &&
           r->check == 0xFFFFFFFFu;
}

uint32_t other(uint32_t page) { return page == LOG_PAGE_A ? LOG_PAGE_B : LOG_PAGE_A; }

}  // namespace

extern "C" {

uint32_t LOG_Check(const LOG_Record *r)
{
    // A mix in which every bit of the three words moves the result.
    const uint32_t words[3] = {r->seq, r->data[0], r->data[1]};
    uint32_t h = 0x811C9DC5u;
    for (uint32_t w : words) {
        h = (h ^ w) * 0x01000193u;
        h ^= h >> 15;
    }
    return h & ~1u;
}

int LOG_IsValid(const LOG_Record *r)
{
#ifdef RECORD_LOG_NAIVE
    // Naive: a record counts once its sequence number is written.
    return r->seq != 0xFFFFFFFFu && r->seq != 0;
#else
    return r->seq != 0xFFFFFFFFu && r->seq != 0 && r->check == LOG_Check(r);
#endif
}

void LOG_Recover(LOG_State *s)
{
    s->last_seq = 0;
    s->page = LOG_PAGE_A;
    s->valid = s->torn = 0;
    const uint32_t pages[2] = {LOG_PAGE_A, LOG_PAGE_B};
    for (uint32_t page : pages) {
        for (uint32_t i = 0; i < LOG_SLOTS; i++) {
            const LOG_Record *r = slot(page, i);
            if (LOG_IsValid(r)) {
                s->valid++;
                if (r->seq > s->last_seq) {
                    s->last_seq = r->seq;
                    s->page = page;
                }
            } else if (!unwritten(r)) {
                s->torn++;
            }
        }
    }
    // After the current page's last written slot, torn or not.
    s->next_slot = 0;
    for (uint32_t i = LOG_SLOTS; i > 0; i--) {
        if (!unwritten(slot(s->page, i - 1))) {
            s->next_slot = i;
            break;
        }
    }
}

HAL_ResultTypeDef LOG_Append(LOG_State *s, uint32_t data0, uint32_t data1)
{
    if (s->next_slot == LOG_SLOTS) {
        // The other page holds the older records: they go now.
        uint32_t page = other(s->page);
        if (HAL_EFLASH_Erase(page, 512) != HAL_OK) return HAL_ERROR;
        s->page = page;
        s->next_slot = 0;
    }
    alignas(4) LOG_Record r = {s->last_seq + 1, {data0, data1}, 0};
    r.check = LOG_Check(&r);
    uint32_t addr = s->page + s->next_slot * LOG_SLOT_BYTES;
    s->next_slot++;  // a slot that failed is not written again
    HAL_ResultTypeDef ret = HAL_EFLASH_ProgramWords(addr, &r.seq, 4);
    if (ret != HAL_OK) return ret;
    s->last_seq = r.seq;
    return HAL_OK;
}

}  // extern "C"
