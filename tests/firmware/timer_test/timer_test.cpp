// SysTick as the architecture defines it, WFI after the timer is re-armed,
// and the tickless idle of an RTOS (stop SysTick, read VAL, reprogram LOAD
// for several ticks, restart, sleep, account the ticks slept). main()
// prints one verdict line per case, the same on every Cortex-M33 whatever
// its SysTick clock; lines starting with '#' give raw counter values, which
// depend on that clock. The DWT and ITM functions serve the board's suite.
#include <stdint.h>

#include "core_regs.h"

extern "C" {

constexpr uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2, kCountFlag = 1u << 16;
constexpr uint32_t kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25;

volatile uint32_t g_ticks;
volatile uint32_t g_raw[4];

void SysTick_Handler(void) { g_ticks = g_ticks + 1; }

static void put(const char *s) { semihost_write0(s); }

static void verdict(const char *what, bool ok)
{
    put(what);
    put(ok ? ": yes\n" : ": NO\n");
}

static void raw(const char *what, uint32_t n)
{
    put("# ");
    put(what);
    for (uint32_t i = 0; i < n; ++i) {
        put(" ");
        semihost_write_dec(g_raw[i]);
    }
    put("\n");
}

static void delay(uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) __asm volatile("");
}

static void systick_stop(void)
{
    SYST_CSR = 0;
    SCB_ICSR = kIcsrPendStClr;
}

// Waits, without reading CTRL, until the counter has counted down to 0 and
// reloaded once (after the load of the start, which may take a SysTick
// clock to show).
static void wait_reload(void)
{
    uint32_t prev = SYST_CVR;
    while (prev == 0) prev = SYST_CVR;
    for (uint32_t v = SYST_CVR; v <= prev; v = SYST_CVR) prev = v;
}

// LOAD written while counting: VAL counts on from the old period; the new
// LOAD is loaded at the next reload.
uint32_t load_while_counting(void)
{
    systick_stop();
    SYST_RVR = 99999;
    SYST_CVR = 0;
    SYST_CSR = kEnable | kClkSource;
    delay(200);
    g_raw[0] = SYST_CVR;
    SYST_RVR = 999999;
    g_raw[1] = SYST_CVR;
    while (!(SYST_CSR & kCountFlag)) {
    }
    delay(100);  // past the reload on any SysTick clock
    g_raw[2] = SYST_CVR;
    systick_stop();
    return g_raw[1] <= g_raw[0] && g_raw[2] > 99999;
}

// A VAL write clears the counter (it reloads from LOAD on the next clock)
// and COUNTFLAG.
uint32_t val_write_clears(void)
{
    systick_stop();
    SYST_RVR = 999;
    SYST_CVR = 0;
    SYST_CSR = kEnable | kClkSource;
    wait_reload();  // COUNTFLAG now set
    while (SYST_CVR > 300) {
    }
    SYST_CVR = 12345;
    uint32_t csr = SYST_CSR;
    delay(100);
    g_raw[0] = SYST_CVR;
    systick_stop();
    return !(csr & kCountFlag) && g_raw[0] > 500 && g_raw[0] <= 999;
}

// COUNTFLAG: set by counting to 0, cleared by the read of CTRL that shows it.
uint32_t countflag_clears_on_read(void)
{
    systick_stop();
    SYST_RVR = 999;
    SYST_CVR = 0;
    SYST_CSR = kEnable | kClkSource;
    wait_reload();
    uint32_t first = SYST_CSR, second = SYST_CSR;
    g_raw[0] = first;
    g_raw[1] = second;
    g_raw[2] = SYST_CVR;
    systick_stop();
    return (first & kCountFlag) && !(second & kCountFlag);
}

// Stopped, VAL holds still; started again, it counts on from there.
uint32_t stop_holds_val(void)
{
    systick_stop();
    SYST_RVR = 99999;
    SYST_CVR = 0;
    SYST_CSR = kEnable | kClkSource;
    delay(200);
    SYST_CSR = kClkSource;
    g_raw[0] = SYST_CVR;
    delay(200);
    g_raw[1] = SYST_CVR;
    SYST_CSR = kEnable | kClkSource;
    delay(200);
    g_raw[2] = SYST_CVR;
    systick_stop();
    return g_raw[0] == g_raw[1] && g_raw[2] < g_raw[1];
}

// WFI with interrupts masked after SysTick was programmed for a short
// period, stopped and re-armed for the longest one: the core sleeps to the
// new wrap and wakes with SysTick pending (and COUNTFLAG set).
uint32_t wfi_after_rearm(void)
{
    __asm volatile("cpsid i" ::: "memory");
    systick_stop();
    SYST_RVR = 9999;
    SYST_CVR = 0;
    SYST_CSR = kEnable | kTickInt | kClkSource;
    delay(200);
    SYST_CSR = kClkSource;
    SYST_RVR = 0xFFFFFF;
    SYST_CVR = 0;
    SYST_CSR = kEnable | kTickInt | kClkSource;
    __asm volatile("dsb\n wfi" ::: "memory");
    uint32_t icsr = SCB_ICSR, csr = SYST_CSR;
    g_raw[0] = SYST_CVR;
    systick_stop();
    __asm volatile("cpsie i" ::: "memory");
    return (icsr & kIcsrPendStSet) && (csr & kCountFlag);
}

// ---- tickless idle --------------------------------------------------------
// A tick every kPeriod counts. The idle hook sleeps through `ticks` ticks
// with one long SysTick period; the tick count goes on as if every tick had
// been taken.
constexpr uint32_t kPeriod = 10000;

static void tick_start(void)
{
    systick_stop();
    g_ticks = 0;
    SYST_RVR = kPeriod - 1;
    SYST_CVR = 0;
    SYST_CSR = kEnable | kTickInt | kClkSource;
}

static void tickless_idle(uint32_t ticks)
{
    __asm volatile("cpsid i\n dsb\n isb" ::: "memory");
    SYST_CSR = kTickInt | kClkSource;  // stop
    // The rest of the current tick, then ticks - 1 whole ones.
    uint32_t reload = SYST_CVR + (ticks - 1) * kPeriod;
    if (SCB_ICSR & kIcsrPendStSet) {
        // A tick came in while masked: no sleep, it is taken below.
        SYST_CSR = kEnable | kTickInt | kClkSource;
        __asm volatile("cpsie i\n isb" ::: "memory");
        return;
    }
    SYST_RVR = reload;
    SYST_CVR = 0;
    SYST_CSR = kEnable | kTickInt | kClkSource;
    __asm volatile("dsb\n wfi\n isb" ::: "memory");
    SYST_CSR = kTickInt | kClkSource;  // stop
    uint32_t slept;
    if (SYST_CSR & kCountFlag) {
        // The long period ended (its tick is pending and taken below); the
        // counter reloaded from `reload` and counts the next tick already:
        // the rest of it is a normal period less what has gone.
        slept = ticks - 1;
        uint32_t gone = reload - SYST_CVR;
        SYST_RVR = kPeriod - 1 - (gone < kPeriod ? gone : 0);
    } else {
        // Woken early by another interrupt: whole ticks gone, then the rest
        // of the current one.
        uint32_t gone = reload - SYST_CVR;
        slept = gone / kPeriod;
        SYST_RVR = kPeriod - 1 - gone % kPeriod;
    }
    SYST_CVR = 0;
    SYST_CSR = kEnable | kTickInt | kClkSource;
    // From the next reload on, whole periods again.
    SYST_RVR = kPeriod - 1;
    g_ticks = g_ticks + slept;
    __asm volatile("cpsie i\n isb" ::: "memory");
}

// `sleeps` idle sleeps of `ticks` ticks each; returns the tick count.
uint32_t tickless_run(uint32_t sleeps, uint32_t ticks)
{
    tick_start();
    for (uint32_t i = 0; i < sleeps; ++i) {
        uint32_t target = g_ticks + ticks;
        while (g_ticks < target) tickless_idle(target - g_ticks);
    }
    uint32_t n = g_ticks;
    systick_stop();
    return n;
}

// ---- DWT and ITM (board only) ---------------------------------------------
#define DEMCR CORE_REG(0xE000EDFC)
#define DWT_CTRL CORE_REG(0xE0001000)
#define DWT_CYCCNT CORE_REG(0xE0001004)
#define ITM_STIM0 CORE_REG(0xE0000000)
#define ITM_TER0 CORE_REG(0xE0000E00)
#define ITM_TCR CORE_REG(0xE0000E80)
constexpr uint32_t kTrcEna = 1u << 24, kCycCntEna = 1u << 0;

// CYCCNT across a straight run of 10 NOPs between its two reads, with
// DEMCR.TRCENA and CTRL.CYCCNTENA as given.
uint32_t dwt_span(uint32_t trcena, uint32_t cyccntena)
{
    DEMCR = trcena ? kTrcEna : 0;
    DWT_CYCCNT = 0;
    DWT_CTRL = cyccntena ? kCycCntEna : 0;
    uint32_t a, b;
    volatile uint32_t *cyccnt = &DWT_CYCCNT;
    __asm volatile(
        "ldr %0, [%2]\n"
        "nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n"
        "ldr %1, [%2]\n"
        : "=&r"(a), "=&r"(b)
        : "r"(cyccnt)
        : "memory");
    return b - a;
}

uint32_t dwt_enable(void)
{
    DEMCR = kTrcEna;
    DWT_CYCCNT = 0;
    DWT_CTRL = kCycCntEna;
    return DWT_CTRL;
}

uint32_t spin(uint32_t n)
{
    delay(n);
    return n;
}

// ITM_SendChar's sequence for each character of s.
uint32_t itm_print(const char *s)
{
    DEMCR = kTrcEna;
    ITM_TCR = 1;  // ITMENA
    ITM_TER0 = 1;
    uint32_t n = 0;
    for (; *s; ++s, ++n) {
        while (ITM_STIM0 == 0) {
        }
        *(volatile uint8_t *)&ITM_STIM0 = (uint8_t)*s;
    }
    return n;
}

int main(void)
{
    verdict("systick load written while counting: val counts on, new load at the next reload", load_while_counting());
    raw("val before, after the load write, after the reload", 3);
    verdict("systick val write clears the counter and countflag", val_write_clears());
    raw("val soon after the val write at below 300 (load 999)", 1);
    verdict("systick countflag clears on the read of ctrl", countflag_clears_on_read());
    raw("ctrl read twice after a reload, then val", 3);
    verdict("systick stopped holds val, started counts on", stop_holds_val());
    raw("val stopped, later, started again", 3);
    verdict("wfi after re-arming systick wakes at the new wrap with systick pending", wfi_after_rearm());
    raw("val after the wake (load 0xffffff)", 1);
    g_raw[0] = SYST_CALIB;
    raw("calib", 1);
    uint32_t ticks = tickless_run(10, 5);
    put("tickless idle: 10 sleeps of 5 ticks: ");
    semihost_write_dec(ticks);
    put(" ticks\n");
    semihost_exit(0);
    for (;;) {
    }
}
}

// The suite calls these by symbol; keep them from the linker's section GC.
extern "C" __attribute__((used)) const void *const g_keep[] = {
    (const void *)&dwt_span, (const void *)&dwt_enable, (const void *)&spin, (const void *)&itm_print,
    (const void *)&tickless_run,
};
