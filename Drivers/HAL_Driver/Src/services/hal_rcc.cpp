// Clock service: oscillators, PLL, system clock source and dividers of the
// RCC, with the eflash wait states and the tick that follow the core clock.
#include "hal_rcc.h"

#include "hal_reg.h"
#include "hal_tick.h"
#include "trelvan.h"

// The application's record of the core clock, refreshed after every change
// (the kit's start-up defines it; weak for an image with a start-up of its
// own that has none).
extern "C" uint32_t g_SystemCoreClock __attribute__((weak));

namespace {

// RC64MCR / XTHCR
constexpr uint32_t kOscEnable = 1u << 0;
constexpr uint32_t kRcDiv16 = 1u << 1;   // RC64M / 16 feeds the PLL
constexpr uint32_t kXthBypass = 1u << 1;
constexpr uint32_t kOscReady = 1u << 4;
// PLLCR
constexpr uint32_t kPllEnable = 1u << 0;
constexpr uint32_t kPllSourceXth = 1u << 1;
constexpr unsigned kPllNPos = 4, kPllMPos = 8, kPllFPos = 12;
constexpr uint32_t kPllConfig = kPllSourceXth | (3u << kPllNPos) | (3u << kPllMPos) | (0x1Fu << kPllFPos);
constexpr uint32_t kPllLocked = 1u << 31;
// CCR1 / CCR2
constexpr uint32_t kSysclkSource = 0x7u;
constexpr unsigned kDiv1Pos = 4, kPclk1Pos = 8, kPclk2Pos = 11;
constexpr uint32_t kDividers = 0x3FFFu;  // SYSCLKDiv0, SYSCLKDiv1, PCLK1, PCLK2
constexpr uint32_t kPclk1Field = 0x7u << kPclk1Pos, kPclk2Field = 0x7u << kPclk2Pos;
constexpr uint32_t kDividerDone = 1u << 31;
// CLKOCR: one 9-bit group per output
constexpr unsigned kMco2Pos = 16;
constexpr uint32_t kMcoGroup = 0x1FFu;
// EFC CTRL read wait states, bits 8:7
constexpr uint32_t kReadWaitField = 3u << EFC_RD_WAIT_Pos;
constexpr uint32_t kMaxWaitStates = 2;

constexpr uint32_t kPllReferenceHz = RCC_RC64M_HZ / 16;
constexpr uint32_t kPllMaxInputHz = 12000000;

// One read and one write: replaces the bits of `field` with `value`.
void write_field(volatile uint32_t *reg, uint32_t field, uint32_t value) { *reg = (*reg & ~field) | value; }

void wait_for(volatile uint32_t *reg, uint32_t bit)
{
    while ((*reg & bit) == 0) {
    }
}

uint32_t bits(uint32_t v, unsigned pos, uint32_t mask) { return (v >> pos) & mask; }

bool running(uint32_t cr) { return (cr & (kOscEnable | kOscReady)) == (kOscEnable | kOscReady); }

// PLL input for a PLLCR value, given whether RC64M is divided by 16.
uint32_t pll_input_hz(uint32_t pllcr, bool rc_div16)
{
    return (pllcr & kPllSourceXth) ? RCC_XTH_HZ / (bits(pllcr, kPllNPos, 3) + 1)
                                   : (rc_div16 ? kPllReferenceHz : RCC_RC64M_HZ);
}

// PLL output for a PLLCR value, given whether RC64M is divided by 16.
uint32_t pll_hz(uint32_t pllcr, bool rc_div16)
{
    return (uint32_t)((uint64_t)pll_input_hz(pllcr, rc_div16) * (bits(pllcr, kPllFPos, 0x1F) + 15) >>
                      bits(pllcr, kPllMPos, 3));
}

uint32_t pllcr_from(const RCC_PLLInitTypeDef &pll)
{
    return (pll.PLLSource == RCC_PLLSOURCE_XTH ? kPllSourceXth : 0) | (pll.PLLN << kPllNPos) |
           (pll.PLLM << kPllMPos) | (pll.PLLF << kPllFPos);
}

// Frequency of a system clock source as the registers set it; 0 when it is
// off or not a source of this board.
uint32_t source_hz(uint32_t source)
{
    switch (source) {
    case RCC_SYSCLKSOURCE_RC64M:
        return (RCC->RC64MCR & kOscEnable) ? RCC_RC64M_HZ : 0;
    case RCC_SYSCLKSOURCE_XTH:
        return (RCC->XTHCR & kOscEnable) ? RCC_XTH_HZ : 0;
    case RCC_SYSCLKSOURCE_PLL: {
        uint32_t pllcr = RCC->PLLCR;
        return (pllcr & kPllEnable) ? pll_hz(pllcr, (RCC->RC64MCR & kRcDiv16) != 0) : 0;
    }
    default:
        return 0;
    }
}

uint32_t pclk_divider(uint32_t code) { return code < 4 ? 1u : 1u << (code - 3); }

uint32_t wait_states_for(uint32_t hz) { return hz <= 40000000 ? 0 : hz <= 80000000 ? 1 : 2; }

void set_wait_states(uint32_t ws) { write_field(&EFC->CTRL, kReadWaitField, ws << EFC_RD_WAIT_Pos); }

// Switches the system clock source (and, when `field` is not 0, the CCR2
// dividers). The eflash gets the most wait states while the clock changes,
// the core clock's own afterwards; then the tick and g_SystemCoreClock follow.
void select_sysclk(uint32_t source, uint32_t field, uint32_t dividers)
{
    set_wait_states(kMaxWaitStates);
    if (field != 0) {
        write_field(&RCC->CCR2, field | kDividerDone, dividers);
        wait_for(&RCC->CCR2, kDividerDone);
    }
    write_field(&RCC->CCR1, kSysclkSource, source);
    uint32_t core = HAL_RCC_GetSysCoreClockFreq();
    set_wait_states(wait_states_for(core));
    if (SysTick->CTRL & SysTick_CTRL_ENABLE) {
        (void)HAL_InitTick();
    }
    if (&g_SystemCoreClock != nullptr) {
        g_SystemCoreClock = core;
    }
}

void enable_oscillator(volatile uint32_t *cr)
{
    hal_set_bits(cr, kOscEnable);
    wait_for(cr, kOscReady);
}

}  // namespace

extern "C" {

HAL_ResultTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef *osc)
{
    if (osc == nullptr) {
        return HAL_ERROR;
    }
    const uint32_t type = osc->OscType;
    if (type & ~(uint32_t)(RCC_OSCILLATORTYPE_RC64M | RCC_OSCILLATORTYPE_XTH | RCC_OSCILLATORTYPE_PLL)) {
        return HAL_ERROR;
    }
    const uint32_t rc_now = RCC->RC64MCR, xth_now = RCC->XTHCR, pll_now = RCC->PLLCR;
    const uint32_t source = RCC->CCR1 & kSysclkSource;

    // The state asked for: fields of the types named, the present state of the others.
    const bool use_rc = type & RCC_OSCILLATORTYPE_RC64M, use_xth = type & RCC_OSCILLATORTYPE_XTH;
    const bool use_pll = type & RCC_OSCILLATORTYPE_PLL;
    if ((use_rc && (osc->RC64M > 1 || osc->RC64MDiv16 > 1)) || (use_xth && (osc->XTH > 1 || osc->XTHBypass > 1))) {
        return HAL_ERROR;
    }
    const bool rc_on = use_rc ? osc->RC64M == 1 : (rc_now & kOscEnable) != 0;
    const bool rc_div16 = use_rc ? osc->RC64MDiv16 == 1 : (rc_now & kRcDiv16) != 0;
    const bool xth_on = use_xth ? osc->XTH == 1 : (xth_now & kOscEnable) != 0;
    const bool xth_bypass = use_xth ? osc->XTHBypass == 1 : (xth_now & kXthBypass) != 0;
    bool pll_on = (pll_now & kPllEnable) != 0;
    uint32_t pll_config = pll_now & kPllConfig;
    if (use_pll) {
        const RCC_PLLInitTypeDef &p = osc->PLL;
        if (p.PLL > 1) {
            return HAL_ERROR;
        }
        pll_on = p.PLL == 1;
        if (pll_on) {
            if ((p.PLLSource != RCC_PLLSOURCE_RC64M && p.PLLSource != RCC_PLLSOURCE_XTH) || p.PLLM > 3 ||
                p.PLLN > 3 || p.PLLF > 31) {
                return HAL_ERROR;
            }
            pll_config = pllcr_from(p);
        }
    }
    if (pll_on) {
        const bool reference_on = (pll_config & kPllSourceXth) ? xth_on : rc_on;
        if (!reference_on || pll_input_hz(pll_config, rc_div16) > kPllMaxInputHz ||
            pll_hz(pll_config, rc_div16) > RCC_MAX_CORE_HZ) {
            if (use_pll) {
                return HAL_ERROR;
            }
            pll_on = false;  // the request takes the running PLL's reference away: it stops
        }
    }

    // Does the request change what the system clock runs from?
    const bool rc_changes = rc_on != ((rc_now & kOscEnable) != 0);
    const bool div16_changes = rc_div16 != ((rc_now & kRcDiv16) != 0);
    const bool xth_changes = xth_on != ((xth_now & kOscEnable) != 0) || xth_bypass != ((xth_now & kXthBypass) != 0);
    const bool pll_changes = pll_on != ((pll_now & kPllEnable) != 0) || (pll_on && pll_config != (pll_now & kPllConfig));
    bool disturbed = false;
    if (source == RCC_SYSCLKSOURCE_RC64M) {
        if (rc_changes) {
            return HAL_ERROR;  // RC64M cannot be switched off under the core
        }
    } else if (source == RCC_SYSCLKSOURCE_XTH) {
        disturbed = xth_changes;
    } else if (source == RCC_SYSCLKSOURCE_PLL) {
        disturbed = pll_changes || ((pll_now & kPllSourceXth) ? xth_changes : rc_changes || div16_changes);
    }
    if (disturbed) {
        if (!rc_on) {
            return HAL_ERROR;  // nowhere safe to run while the clock changes
        }
        enable_oscillator(&RCC->RC64MCR);
        select_sysclk(RCC_SYSCLKSOURCE_RC64M, 0, 0);
    }

    if (pll_changes && (pll_now & kPllEnable)) {
        hal_clear_bits(&RCC->PLLCR, kPllEnable);
    }
    if (use_rc) {
        if (rc_on) {
            enable_oscillator(&RCC->RC64MCR);
            if (div16_changes) {
                write_field(&RCC->RC64MCR, kRcDiv16, rc_div16 ? kRcDiv16 : 0);
            }
        } else {
            hal_clear_bits(&RCC->RC64MCR, kOscEnable);
        }
    }
    if (use_xth) {
        if (xth_on) {
            write_field(&RCC->XTHCR, kXthBypass, xth_bypass ? kXthBypass : 0);
            enable_oscillator(&RCC->XTHCR);
        } else {
            hal_clear_bits(&RCC->XTHCR, kOscEnable);
        }
    }
    if (pll_on && pll_changes) {
        write_field(&RCC->PLLCR, kPllConfig, pll_config);
        hal_set_bits(&RCC->PLLCR, kPllEnable);
        wait_for(&RCC->PLLCR, kPllLocked);
    }
    return HAL_OK;
}

HAL_ResultTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef *clk)
{
    if (clk == nullptr) {
        return HAL_ERROR;
    }
    const uint32_t source = clk->SYSCLKSource;
    if ((source != RCC_SYSCLKSOURCE_RC64M && source != RCC_SYSCLKSOURCE_XTH && source != RCC_SYSCLKSOURCE_PLL) ||
        clk->SYSCLKDiv0 > 15 || clk->SYSCLKDiv1 > 15 || (clk->PCLK1Div & ~kPclk1Field) != 0 ||
        (clk->PCLK2Div & ~kPclk2Field) != 0) {
        return HAL_ERROR;
    }
    const uint32_t ready = source == RCC_SYSCLKSOURCE_RC64M ? running(RCC->RC64MCR)
                           : source == RCC_SYSCLKSOURCE_XTH ? running(RCC->XTHCR)
                                                            : (RCC->PLLCR & (kPllEnable | kPllLocked)) ==
                                                                  (kPllEnable | kPllLocked);
    const uint32_t core = source_hz(source) >> clk->SYSCLKDiv0;
    if (!ready || core == 0 || core > RCC_MAX_CORE_HZ) {
        return HAL_ERROR;
    }
    select_sysclk(source, kDividers,
                  clk->SYSCLKDiv0 | (clk->SYSCLKDiv1 << kDiv1Pos) | clk->PCLK1Div | clk->PCLK2Div);
    return HAL_OK;
}

uint32_t HAL_RCC_GetSysCoreClockFreq(void)
{
    return source_hz(RCC->CCR1 & kSysclkSource) >> (RCC->CCR2 & 0xFu);
}

uint32_t HAL_RCC_GetHCLKFreq(void) { return HAL_RCC_GetSysCoreClockFreq() >> bits(RCC->CCR2, kDiv1Pos, 0xF); }

uint32_t HAL_RCC_GetPCLK1Freq(void) { return HAL_RCC_GetHCLKFreq() / pclk_divider(bits(RCC->CCR2, kPclk1Pos, 7)); }

uint32_t HAL_RCC_GetPCLK2Freq(void) { return HAL_RCC_GetHCLKFreq() / pclk_divider(bits(RCC->CCR2, kPclk2Pos, 7)); }

HAL_ResultTypeDef HAL_RCC_MCOConfig(const RCC_MCOInitTypeDef *mco)
{
    if (mco == nullptr || mco->Output > (RCC_MCO_OUTPUT1 | RCC_MCO_OUTPUT2) || mco->MCO1 > 3 || mco->MCO1Div > 15 ||
        mco->MCO1RevPol > 1 || mco->MCO2 > 3 || mco->MCO2Div > 15 || mco->MCO2RevPol > 1) {
        return HAL_ERROR;
    }
    if (mco->Output & RCC_MCO_OUTPUT1) {
        write_field(&RCC->CLKOCR, kMcoGroup, 1u | (mco->MCO1 << 1) | (mco->MCO1Div << 4) | (mco->MCO1RevPol << 8));
    }
    if (mco->Output & RCC_MCO_OUTPUT2) {
        write_field(&RCC->CLKOCR, kMcoGroup << kMco2Pos,
                    (1u | (mco->MCO2 << 1) | (mco->MCO2Div << 4) | (mco->MCO2RevPol << 8)) << kMco2Pos);
    }
    return HAL_OK;
}

}  // extern "C"
