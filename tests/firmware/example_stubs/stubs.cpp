// Recording stubs of the HAL services: each call appends its name and the
// words of its arguments (records copied whole) to g_calls. Standard output
// goes to the board's console through semihosting.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>

#include "hal.h"
#include "system_trelvan.h"
#include "trelvan_coreboard.h"
#include "trelvan_it.h"

extern "C" {

// Numbering starts at 1 and the rest follow from position (kGpioInit is 8, kIncTick 18), so
// inserting a name in the middle shifts the value of each later one in the recorded calls.
enum StubFn : uint32_t {
    kOscConfig = 1, kClockConfig, kGetSysCoreClock, kGetHclk, kGetPclk1, kGetPclk2, kMcoConfig,
    kGpioInit, kGpioDeInit, kGpioWritePin, kGpioTogglePin, kGpioReadPin,
    kExtiClearPending, kExtiIrqHandler, kUartInit, kUartDeInit, kSetDebugUart, kIncTick,
};

// One entry is 16 words, 64 bytes; argument words that a call does not use read 0.
struct StubCall {
    uint32_t fn;
    uint32_t args[15];
};

StubCall g_calls[64];
// Counts the entries in use and is the index of the next one, so writing 0 here starts a new
// recording.
uint32_t g_call_count;
// What the stubs answer.
uint32_t g_stub_status;         // bit 0: HAL_RCC_OscConfig fails, bit 1: HAL_RCC_ClockConfig fails
uint32_t g_stub_freq[4];        // core, HCLK, PCLK1, PCLK2
uint32_t g_stub_pin;            // HAL_GPIO_ReadPin
// The query still returns its g_stub_freq value, so a caller that stores that result in
// g_SystemCoreClock overwrites this one.
uint32_t g_stub_clock_tamper;   // each frequency query stores this in g_SystemCoreClock when not 0

// n counts 32-bit words, not bytes. With with_first set, first goes to args[0] and the n words
// follow from args[1]; the total must fit the 15 words of args.
static void record(uint32_t fn, const void *words, uint32_t n, uint32_t first = 0, bool with_first = false)
{
    // Once the log is full the first 64 calls stay, later ones are dropped and the count stays at
    // 64.
    if (g_call_count >= 64) {
        return;
    }
    StubCall &c = g_calls[g_call_count++];
    memset(&c, 0, sizeof c);
    c.fn = fn;
    uint32_t at = 0;
    if (with_first) {
        c.args[at++] = first;
    }
    memcpy(&c.args[at], words, 4 * n);
}

static uint32_t query(uint32_t fn, uint32_t index)
{
    record(fn, nullptr, 0);
    if (g_stub_clock_tamper != 0) {
        g_SystemCoreClock = g_stub_clock_tamper;
    }
    return g_stub_freq[index];
}

HAL_ResultTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef *osc)
{
    // The call is logged before its status is chosen, so a failing call appears in g_calls too.
    // The two status bits are independent: 3 makes both configuration calls fail.
    record(kOscConfig, osc, sizeof *osc / 4);
    return (g_stub_status & 1u) ? HAL_ERROR : HAL_OK;
}

HAL_ResultTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef *clk)
{
    record(kClockConfig, clk, sizeof *clk / 4);
    return (g_stub_status & 2u) ? HAL_ERROR : HAL_OK;
}

uint32_t HAL_RCC_GetSysCoreClockFreq(void) { return query(kGetSysCoreClock, 0); }
uint32_t HAL_RCC_GetHCLKFreq(void) { return query(kGetHclk, 1); }
uint32_t HAL_RCC_GetPCLK1Freq(void) { return query(kGetPclk1, 2); }
uint32_t HAL_RCC_GetPCLK2Freq(void) { return query(kGetPclk2, 3); }

HAL_ResultTypeDef HAL_RCC_MCOConfig(const RCC_MCOInitTypeDef *mco)
{
    record(kMcoConfig, mco, sizeof *mco / 4);
    return HAL_OK;
}

HAL_ResultTypeDef HAL_GPIO_Init(GPIO_TypeDef *port, const GPIO_InitTypeDef *init)
{
    // args[0] is the port and the init record starts at args[1].
    record(kGpioInit, init, sizeof *init / 4, (uint32_t)port, true);
    return HAL_OK;
}

void HAL_GPIO_DeInit(GPIO_TypeDef *port, uint32_t pins)
{
    uint32_t a[] = {(uint32_t)port, pins};
    record(kGpioDeInit, a, 2);
}

void HAL_GPIO_WritePin(GPIO_TypeDef *port, uint32_t pins, GPIO_PinState state)
{
    uint32_t a[] = {(uint32_t)port, pins, (uint32_t)state};
    record(kGpioWritePin, a, 3);
}

void HAL_GPIO_TogglePin(GPIO_TypeDef *port, uint32_t pins)
{
    uint32_t a[] = {(uint32_t)port, pins};
    record(kGpioTogglePin, a, 2);
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *port, uint32_t pins)
{
    uint32_t a[] = {(uint32_t)port, pins};
    record(kGpioReadPin, a, 2);
    // The answer is the same for each port and pin; those only show up in the log.
    return (GPIO_PinState)g_stub_pin;
}

void HAL_EXTI_ClearPending(uint32_t lines) { record(kExtiClearPending, &lines, 1); }
void HAL_EXTI_IRQHandler(uint32_t line) { record(kExtiIrqHandler, &line, 1); }

HAL_ResultTypeDef HAL_UART_Init(UART_HandleTypeDef *huart)
{
    // Of the handle, only Instance and the Init record are logged. HAL_UART_MspInit is not called
    // from here.
    record(kUartInit, &huart->Init, sizeof huart->Init / 4, (uint32_t)huart->Instance, true);
    return HAL_OK;
}

HAL_ResultTypeDef HAL_UART_DeInit(UART_HandleTypeDef *huart)
{
    uint32_t a = (uint32_t)huart->Instance;
    record(kUartDeInit, &a, 1);
    return HAL_OK;
}

void HAL_UART_SetDebugUart(UART_TypeDef *uart)
{
    uint32_t a = (uint32_t)uart;
    record(kSetDebugUart, &a, 1);
}

void HAL_IncTick(void) { record(kIncTick, nullptr, 0); }

// ---- newlib: console through semihosting, a small pool for its streams ----

static int semihost(uint32_t op, const void *arg)
{
    // Semihosting takes the operation in r0 and the parameter address in r1, and returns its
    // result in r0, hence the pinned registers and the "+r" operand. The "memory" clobber makes
    // the compiler store the parameter block before the breakpoint.
    register uint32_t r0 __asm("r0") = op;
    register const void *r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return (int)r0;
}

int _write(int, const char *buf, int len)
{
    // The block holds the file handle, buffer address and length. The handle is fixed at 1, so
    // standard error ends up on the same console as standard output.
    uint32_t block[3] = {1, (uint32_t)buf, (uint32_t)len};
    (void)semihost(0x05, block);  // SYS_WRITE
    return len;
}

static uint8_t g_pool[1024] __attribute__((aligned(8)));
static uint32_t g_pool_used;

void *_sbrk(int n)
{
    // Subtracting from the pool size avoids overflow, as g_pool_used never exceeds 1024. With 1000
    // bytes used, a request for 24 fits and one for 25 fails with ENOMEM. Memory is never given
    // back.
    if (n < 0 || (uint32_t)n > sizeof g_pool - g_pool_used) {
        errno = ENOMEM;
        return (void *)-1;
    }
    void *p = g_pool + g_pool_used;
    g_pool_used += (uint32_t)n;
    return p;
}

int _read(int, char *, int) { return -1; }
int _close(int) { return -1; }
int _lseek(int, int, int) { return -1; }
int _fstat(int, struct stat *st)
{
    // A character device, together with _isatty returning 1, makes newlib treat the stream as a
    // terminal and buffer it by line.
    st->st_mode = S_IFCHR;
    return 0;
}
int _isatty(int) { return 1; }
int _getpid(void) { return 1; }
int _kill(int, int) { return -1; }
void _exit(int)
{
    // _exit must not return to its caller, so it spins here.
    for (;;) {
    }
}

int main(void) { return 0; }

// main calls none of these; the table refers to them so that they are linked in, and "used" makes
// the compiler emit it though no code reads it.
__attribute__((used)) const void *g_keep[] = {
    (const void *)&SystemClock_FastConfig, (const void *)&SystemClock_FlexibleConfig,
    (const void *)&SystemClock_Config, (const void *)&SystemCoreClockUpdate, (const void *)&BSP_LED_Init,
    (const void *)&BSP_LED_On, (const void *)&BSP_LED_Off, (const void *)&BSP_LED_Toggle, (const void *)&BSP_PB_Init,
    (const void *)&BSP_PB_GetState, (const void *)&BSP_UART_Init, (const void *)&BSP_UART_DeInit,
    (const void *)&BSP_MCO_Init, (const void *)&get_reset_source, (const void *)&assert_failed,
    (const void *)&HAL_UART_MspInit, (const void *)&HAL_UART_MspDeInit, (const void *)&SysTick_Handler,
    (const void *)&EXTI0_IRQHandler, (const void *)&EXTI4_IRQHandler, (const void *)&EXTI9_5_IRQHandler,
    (const void *)&EXTI15_10_IRQHandler, (const void *)&g_calls, (const void *)&g_stub_status,
    (const void *)&g_stub_freq, (const void *)&g_stub_pin, (const void *)&g_stub_clock_tamper,
    (const void *)&BSP_UART_Handle,
};

}  // extern "C"
