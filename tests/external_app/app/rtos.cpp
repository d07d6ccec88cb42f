// An application whose time base is its scheduler's, as with an RTOS: the
// scheduler owns SysTick (its 1 ms tick, which pends PendSV to switch threads
// round-robin) and the HAL's time base follows it through the weak tick
// functions. HAL_InitTick leaves SysTick off until the scheduler starts it
// (HAL_Init and the clock set-up call it before any thread exists) and
// HAL_GetTick reads the scheduler's count, so the kit's own HAL_Delay waits
// on the scheduler's ticks. Two threads delay and report in BASEPRI
// critical sections; the run ends with exit status 0 when every delay took
// at least what was asked and at most one tick per thread more (HAL_Delay
// waits one tick more than asked, and a thread whose delay is over runs again
// at its next time slice).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "hal_tick.h"
#include "system_trelvan.h"
#include "trelvan.h"
#include "trelvan_coreboard.h"

constexpr uint32_t kThreads = 2, kStackWords = 512;

struct Thread {
    uint32_t sp;
    uint32_t stack[kStackWords] __attribute__((aligned(8)));
};

extern "C" Thread g_thread[kThreads];  // named by SVC_Handler
Thread g_thread[kThreads];

namespace {

constexpr uint32_t kTickHz = 1000;
constexpr unsigned kShprSvCall = 7, kShprPendSv = 10, kShprSysTick = 11;
// Kernel exceptions at the least urgent level; BASEPRI at the kernel's level
// masks them (and every interrupt as little urgent) inside critical sections.
constexpr uint8_t kKernelPriority = 0xF0;
constexpr uint32_t kCriticalBasepri = kKernelPriority;
constexpr uint32_t kIcsrPendSvSet = 1u << 28;
constexpr uint32_t kExcReturnThreadPsp = 0xFFFFFFFD;

volatile uint32_t g_ticks;  // the scheduler's millisecond count
volatile bool g_running;
volatile uint32_t g_done, g_bad;

void critical_enter() { __asm volatile("msr basepri, %0" ::"r"(kCriticalBasepri) : "memory"); }
void critical_exit() { __asm volatile("msr basepri, %0" ::"r"(0u) : "memory"); }

void start_tick()
{
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE;
    SysTick->LOAD = g_SystemCoreClock / kTickHz - 1;
    SysTick->VAL = 0;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
}

void thread_main(uint32_t id)
{
    static const uint32_t delays[kThreads][3] = {{20, 5, 13}, {7, 31, 2}};
    for (uint32_t ms : delays[id]) {
        uint32_t start = HAL_GetTick();
        HAL_Delay(ms);
        uint32_t took = HAL_GetTick() - start;
        critical_enter();
        std::printf("rtos: thread %c: HAL_Delay(%u) from tick %u took %u ticks\n", char('A' + id), (unsigned)ms,
                    (unsigned)start, (unsigned)took);
        if (took < ms || took > ms + kThreads) g_bad = g_bad + 1;
        critical_exit();
    }
    critical_enter();
    uint32_t done = g_done + 1;
    g_done = done;
    if (done == kThreads) {
        std::printf("rtos: %u ticks of the scheduler, %s\n", (unsigned)g_ticks,
                    g_bad == 0 ? "every delay as asked" : "DELAYS WRONG");
        std::exit(g_bad == 0 ? 0 : 1);
    }
    critical_exit();
    for (;;) {
        __WFI();
    }
}

}  // namespace

extern "C" {

// The scheduler programs SysTick when it starts; before, HAL_Init and the
// clock set-up find nothing to do. After a clock change it re-programs it.
HAL_ResultTypeDef HAL_InitTick(void)
{
    if (g_running) start_tick();
    return HAL_OK;
}

uint32_t HAL_GetTick(void) { return g_ticks; }

void SysTick_Handler(void)
{
    g_ticks = g_ticks + 1;
    SCB->ICSR = kIcsrPendSvSet;
}

uint32_t switch_context(uint32_t sp)
{
    static uint32_t current;
    g_thread[current].sp = sp;
    current = (current + 1) % kThreads;
    return g_thread[current].sp;
}

// r4-r11 and EXC_RETURN (and s16-s31 when the frame has FP context) go on
// the outgoing thread's stack below the frame the core pushed.
__attribute__((naked)) void PendSV_Handler(void)
{
    __asm volatile(
        "mrs r0, psp\n"
        "tst lr, #0x10\n it eq\n vstmdbeq r0!, {s16-s31}\n"
        "stmdb r0!, {r4-r11, lr}\n"
        "bl switch_context\n"
        "ldmia r0!, {r4-r11, lr}\n"
        "tst lr, #0x10\n it eq\n vldmiaeq r0!, {s16-s31}\n"
        "msr psp, r0\n"
        "bx lr\n");
}

void scheduler_start_tick(void)
{
    g_running = true;
    start_tick();
}

// Starts the tick and thread 0, whose stack holds what PendSV would have saved.
__attribute__((naked)) void SVC_Handler(void)
{
    __asm volatile(
        "push {r4, lr}\n bl scheduler_start_tick\n pop {r4, lr}\n"
        "ldr r1, =g_thread\n ldr r0, [r1]\n"
        "ldmia r0!, {r4-r11, lr}\n"
        "msr psp, r0\n isb\n"
        "bx lr\n"
        ".ltorg\n");
}

}  // extern "C"

int main()
{
    HAL_Init();
    SystemClock_Config();
    BSP_UART_Init();
    std::printf("rtos: SysTick %s after HAL_Init and the clock set-up\n",
                (SysTick->CTRL & SysTick_CTRL_ENABLE) ? "RUNNING" : "off");
    if (SysTick->CTRL & SysTick_CTRL_ENABLE) return 1;

    for (uint32_t i = 0; i < kThreads; ++i) {
        uint32_t *sp = &g_thread[i].stack[kStackWords];
        *--sp = 1u << 24;                       // xPSR: Thumb
        *--sp = (uint32_t)&thread_main;         // PC
        *--sp = 0;                              // LR: threads never return
        for (int r = 0; r < 4; ++r) *--sp = 0;  // r12, r3, r2, r1
        *--sp = i;                              // r0: the thread's number
        *--sp = kExcReturnThreadPsp;            // EXC_RETURN: thread, process stack, no FP
        for (int r = 0; r < 8; ++r) *--sp = 0;  // r11-r4
        g_thread[i].sp = (uint32_t)sp;
    }
    SCB->SHPR[kShprPendSv] = kKernelPriority;
    SCB->SHPR[kShprSysTick] = kKernelPriority;
    SCB->SHPR[kShprSvCall] = 0x00;
    __asm volatile("svc #0" ::: "memory");
    for (;;) {
    }
}
