// Reset-time clock set-up and the example's clock configuration.
#include "system_trelvan.h"

#include "hal_rcc.h"
#include "hal_reg.h"
#include "trelvan.h"

namespace {

// Brings the chip to a known clock at reset and later switches it to a chosen one. SystemInit runs
// the core from RC64M with the PLL off; SystemClock_Config then picks a row of kChoices through
// SystemClock_FastConfig, which copies it into the HAL's oscillator and clock structures and
// applies them in that order. SystemClock_FlexibleConfig does the same with the fields written
// out, as a pattern for other settings.
constexpr uint32_t kCpacrFpuFull = 0x00F00000u;  // coprocessors 10 and 11, full access
constexpr uint32_t kPllEnable = 1u << 0;
constexpr uint32_t kPllBit21 = 1u << 21;
constexpr uint32_t kRc64mEnable = 1u << 0;
constexpr uint32_t kRc64mBit3 = 1u << 3;
constexpr uint32_t kRc64mReady = 1u << 4;
constexpr uint32_t kSysclkSource = 0x7u;
constexpr uint32_t kCcr2Div0 = 0xFu, kCcr2Div1 = 0xF0u, kCcr2Pclk = 0x3F00u;
constexpr uint32_t kCcr2Done = 1u << 31;

// Each wait is made twice: the flag must still read 1 on a second look.
void wait_twice(volatile uint32_t *reg, uint32_t bit)
{
    while ((*reg & bit) == 0) {
    }
    while ((*reg & bit) == 0) {
    }
}

// One row of the clock choice table.
struct ClockChoice {
    uint8_t osc_type, rc64m, rc64m_div16, xth, xth_bypass;
    uint8_t pll, pll_source, pllm, plln, pllf;
    uint8_t sysclk_source, sysclk_div0;
};

// Indexed directly by SYSCLK_SelectTypeDef, so the rows must keep the order of that enumeration.
// The div0 column halves the clock once per step: 64 MHz with 0, 1, 2 and 3 gives 64, 32, 16 and 8
// MHz.
constexpr ClockChoice kChoices[] = {
    // type  RC64M /16 XTH byp  PLL src  M  N  F   src div0
    {0x11, 1, 1, 0, 0, 1, 0, 0, 0, 15, 4, 0},  // 120 MHz, RC64M
    {0x11, 1, 1, 0, 0, 1, 0, 0, 0, 5, 4, 0},   // 80 MHz, RC64M
    {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},   // 64 MHz, RC64M
    {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},   // 32 MHz, RC64M
    {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},   // 16 MHz, RC64M
    {0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},   // 8 MHz, RC64M
    {0x14, 0, 0, 1, 0, 1, 4, 0, 2, 15, 4, 0},  // 120 MHz, XTH
    {0x14, 0, 0, 1, 0, 1, 4, 0, 2, 5, 4, 0},   // 80 MHz, XTH
    {0x14, 0, 0, 1, 0, 1, 4, 1, 2, 15, 4, 0},  // 60 MHz, XTH
    {0x14, 0, 0, 1, 0, 1, 4, 1, 2, 5, 4, 0},   // 40 MHz, XTH
    {0x14, 0, 0, 1, 0, 1, 4, 2, 2, 9, 4, 0},   // 24 MHz, XTH
    {0x14, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 0},   // 12 MHz, XTH (PLL bit set, PLL off)
};
// Catches a missing or extra row, but not two rows that have changed places.
static_assert(sizeof(kChoices) / sizeof(kChoices[0]) == SYSCLK_12M_SRC_XTH_12M + 1, "one row per choice");

// The oscillators come first because the system clock can only move to a source that already runs.
// A failure of either step stops here for good, so a board that hangs early may be waiting in one
// of these loops.
void apply_or_stop(const RCC_OscInitTypeDef &osc, const RCC_ClkInitTypeDef &clk)
{
    if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
        for (;;) {
        }
    }
    if (HAL_RCC_ClockConfig(&clk) != HAL_OK) {
        for (;;) {
        }
    }
}

}  // namespace

extern "C" {

// Starts at the 64 MHz that SystemInit sets up; call SystemCoreClockUpdate after a clock change to
// refresh it.
uint32_t g_SystemCoreClock = 64000000;

void SystemInit(void)
{
    // Until this access is granted, a floating-point instruction faults.
    hal_set_bits(&SCB->CPACR, kCpacrFpuFull);
    hal_clear_bits(&RCC->PLLCR, kPllEnable);
    hal_set_bits(&RCC->PLLCR, kPllBit21);
    hal_clear_bits(&RCC->RC64MCR, kRc64mBit3);
    hal_set_bits(&RCC->RC64MCR, kRc64mEnable);
    wait_twice(&RCC->RC64MCR, kRc64mReady);
    // Selects RC64M, which is why its ready flag is awaited first.
    hal_clear_bits(&RCC->CCR1, kSysclkSource);
    hal_clear_bits(&RCC->CCR2, kCcr2Div0);
    // Each of these two divider changes must report done before CCR2 is written again.
    wait_twice(&RCC->CCR2, kCcr2Done);
    hal_clear_bits(&RCC->CCR2, kCcr2Div1);
    wait_twice(&RCC->CCR2, kCcr2Done);
    hal_clear_bits(&RCC->CCR2, kCcr2Pclk);
    // Puts the vector table at address 0, the start of the eflash.
    SCB->VTOR = 0;
}

void SystemCoreClockUpdate(void) { g_SystemCoreClock = HAL_RCC_GetSysCoreClockFreq(); }

void SystemClock_FastConfig(SYSCLK_SelectTypeDef sysclkSel, uint32_t pclk1Div, uint32_t pclk2Div)
{
    RCC_OscInitTypeDef osc = {};
    RCC_ClkInitTypeDef clk = {};
    // A choice outside the table returns silently and leaves the clocks as they were; the unsigned
    // cast makes a negative value fail too.
    if ((uint32_t)sysclkSel > (uint32_t)SYSCLK_12M_SRC_XTH_12M) {
        return;
    }
    const ClockChoice &c = kChoices[sysclkSel];
    osc.OscType = c.osc_type;
    osc.RC64M = c.rc64m;
    osc.RC64MDiv16 = c.rc64m_div16;
    osc.XTH = c.xth;
    osc.XTHBypass = c.xth_bypass;
    osc.PLL.PLL = c.pll;
    osc.PLL.PLLSource = c.pll_source;
    osc.PLL.PLLM = c.pllm;
    osc.PLL.PLLN = c.plln;
    osc.PLL.PLLF = c.pllf;
    clk.SYSCLKSource = c.sysclk_source;
    clk.SYSCLKDiv0 = c.sysclk_div0;
    clk.SYSCLKDiv1 = 0;
    clk.PCLK1Div = pclk1Div;
    clk.PCLK2Div = pclk2Div;
    apply_or_stop(osc, clk);
}

void SystemClock_FlexibleConfig(void)
{
    // Zeroed first, so fields not set below, such as those of XTH, stay 0.
    RCC_OscInitTypeDef osc = {};
    RCC_ClkInitTypeDef clk = {};
    osc.OscType = RCC_OSCILLATORTYPE_RC64M | RCC_OSCILLATORTYPE_PLL;
    osc.RC64M = 1;
    osc.RC64MDiv16 = 1;
    osc.PLL.PLL = 1;
    osc.PLL.PLLSource = RCC_PLLSOURCE_RC64M;
    // The same PLL values as the first row of kChoices, for 120 MHz from RC64M.
    osc.PLL.PLLM = 0;
    osc.PLL.PLLN = 0;
    osc.PLL.PLLF = 15;
    if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
        for (;;) {
        }
    }
    clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLL;
    clk.SYSCLKDiv0 = 0;
    clk.SYSCLKDiv1 = 0;
    clk.PCLK1Div = RCC_PCLK1_DIV2;
    clk.PCLK2Div = RCC_PCLK2_DIV2;
    if (HAL_RCC_ClockConfig(&clk) != HAL_OK) {
        for (;;) {
        }
    }
}

void SystemClock_Config(void) { SystemClock_FastConfig(SYSCLK_120M_SRC_RC64M, 0x400, 0x2000); }

}  // extern "C"
