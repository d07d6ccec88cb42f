// Hardware random number generator: enable, disable and sampling with the
// clock gated around every public operation.
#include "hal_hrng.h"

#include "hal_reg.h"

namespace {

constexpr uint32_t kHrngEnable = 1u << 0;

// Settling allowance before a read of LFSR.
inline void wait_two_nops() { __asm volatile("nop\n nop" ::: "memory"); }
// Spelled out rather than .rept, so that the compiler sizes the block right.
#define HRNG_NOP4 "nop\n nop\n nop\n nop\n"
#define HRNG_NOP32 HRNG_NOP4 HRNG_NOP4 HRNG_NOP4 HRNG_NOP4 HRNG_NOP4 HRNG_NOP4 HRNG_NOP4 HRNG_NOP4
inline void wait_sample() { __asm volatile(HRNG_NOP32 ::: "memory"); }

inline void clock_on() { hal_set_bits(&RCC->AHBENR, RCC_AHBENR_HRNG); }
inline void clock_off() { hal_clear_bits(&RCC->AHBENR, RCC_AHBENR_HRNG); }

inline uint8_t sample()
{
    wait_sample();
    return (uint8_t)HRNG->LFSR;
}

// Clock on, settle, change the enable bit, clock off: Init and DeInit.
inline void set_enable(bool on)
{
    clock_on();
    wait_two_nops();
    if (on)
        hal_set_bits(&HRNG->CTRL, kHrngEnable);
    else
        hal_clear_bits(&HRNG->CTRL, kHrngEnable);
    clock_off();
}

}  // namespace

extern "C" {

void HAL_HRNG_Init(void) { set_enable(true); }

void HAL_HRNG_DeInit(void) { set_enable(false); }

uint8_t HAL_HRNG_GetHrng_8(void)
{
    clock_on();
    uint8_t v = sample();
    clock_off();
    return v;
}

uint32_t HAL_HRNG_GetHrng_32(void)
{
    clock_on();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) + sample();
    clock_off();
    return v;
}

uint8_t HAL_HRNG_GetHrng(uint8_t *hdata, uint32_t byte_len)
{
    clock_on();
    wait_two_nops();
    hal_set_bits(&HRNG->CTRL, kHrngEnable);
    for (uint32_t i = 0; i < byte_len; ++i) {
        hdata[i] = sample();
        // Two samples a random number of steps apart, XORed.
        hrng_delay(HRNG->LFSR & 0xFu);
        hdata[i] ^= sample();
        hrng_delay(HRNG->LFSR & 0x3u);
    }
    HAL_HRNG_DeInit();
    return 0;
}

__attribute__((noinline)) void hrng_delay(uint32_t count)
{
    volatile uint32_t n = count;
    while (n != 0)
        n = n - 1;
}

uint8_t get_inter_hrng8(void) { return sample(); }

}  // extern "C"
