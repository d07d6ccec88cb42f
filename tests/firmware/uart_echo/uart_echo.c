/* Interrupt-driven echo: every byte received on the echo UART is sent back,
 * both directions on the UART interrupt (HAL_UART_Receive_IT and
 * HAL_UART_Transmit_IT). A received 0x04 (end of transmission) is not
 * echoed: the image prints its counts on the console and exits with 0, or
 * with 1 when a byte was lost (overrun, or the ring full).
 *
 * For the board's tests, echo_init() and the block functions below are called
 * by symbol. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "hal_tick.h"
#include "hal_uart.h"
#include "trelvan.h"

#ifdef ECHO_UART1
#define ECHO_INSTANCE UART1
#define ECHO_IRQ UART1_IRQn
#define ECHO_HANDLER UART1_IRQHandler
#else
#define ECHO_INSTANCE UART2
#define ECHO_IRQ UART2_IRQn
#define ECHO_HANDLER UART2_IRQHandler
#endif

#define RING_SIZE 256u /* a power of two */
#define END_OF_INPUT 0x04u

UART_HandleTypeDef g_echo;
volatile uint32_t g_rx_irqs, g_tx_irqs;   /* handler entries that moved a byte */
volatile uint32_t g_rx_done, g_tx_done;   /* completion callbacks */
volatile uint32_t g_errors;
volatile uint32_t g_received, g_echoed;
volatile uint32_t g_end;                  /* END_OF_INPUT seen */

static inline void irq_off(void) { __asm volatile("cpsid i" ::: "memory"); }
static inline void irq_on(void) { __asm volatile("cpsie i" ::: "memory"); }

static uint8_t s_rx_byte;
static uint8_t s_ring[RING_SIZE];
static volatile uint32_t s_head, s_tail; /* free-running: tail - head bytes wait */
static uint8_t s_tx[RING_SIZE];
uint8_t g_block[1024];

/* The board's MSP (BSP) sets pins and clock; this UART's interrupt is ours. */
void echo_init(void)
{
    HAL_Init();
    g_echo.Instance = ECHO_INSTANCE;
    g_echo.Init.BaudRate = 115200;
    g_echo.Init.WordLength = UART_WORDLENGTH_8B;
    g_echo.Init.StopBits = UART_STOPBITS_1;
    g_echo.Init.Parity = UART_PARITY_NONE;
    g_echo.Init.Mode = UART_MODE_TX_RX;
    g_echo.Init.HwFlowCtl = UART_HWCONTROL_NONE;
#ifdef ECHO_UART1
    /* The BSP wires the console only: UART1's pins and clock are set here. */
    RCC->APB2ENR |= RCC_APB2ENR_UART1;
#endif
    if (HAL_UART_Init(&g_echo) != HAL_OK) {
        exit(2);
    }
    __NVIC_SetPriority(ECHO_IRQ, 5);
    __NVIC_EnableIRQ(ECHO_IRQ);
}

void ECHO_HANDLER(void)
{
    uint32_t rx = g_echo.RxCount, tx = g_echo.TxCount, rx_done = g_rx_done, tx_done = g_tx_done;
    HAL_UART_IRQHandler(&g_echo);
    if (g_echo.RxCount != rx || g_rx_done != rx_done) {
        ++g_rx_irqs;
    }
    if (g_echo.TxCount != tx || g_tx_done != tx_done) {
        ++g_tx_irqs;
    }
}

void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart)
{
    (void)huart;
    ++g_errors;
}

void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart)
{
    (void)huart;
    ++g_tx_done;
}

static int s_echoing;

void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart)
{
    ++g_rx_done;
    if (!s_echoing) {
        return;
    }
    ++g_received;
    if (s_rx_byte == END_OF_INPUT) {
        g_end = 1;
        return;
    }
    if (s_tail - s_head == RING_SIZE) {
        ++g_errors;
    } else {
        s_ring[s_tail % RING_SIZE] = s_rx_byte;
        ++s_tail;
    }
    HAL_UART_Receive_IT(huart, &s_rx_byte, 1);
}

/* Sends n bytes of g_block (n <= 1024) on the interrupt; returns the
 * handler entries that sent a byte. */
uint32_t send_block(uint32_t n)
{
    uint32_t before = g_tx_irqs, done = g_tx_done;
    if (HAL_UART_Transmit_IT(&g_echo, g_block, n) != HAL_OK) {
        return 0xFFFFFFFFu;
    }
    while (g_tx_done == done) {
        __WFI();
    }
    return g_tx_irqs - before;
}

/* Receives n bytes into g_block (n <= 1024) on the interrupt; returns the
 * handler entries that took a byte. */
uint32_t receive_block(uint32_t n)
{
    uint32_t before = g_rx_irqs, done = g_rx_done;
    if (HAL_UART_Receive_IT(&g_echo, g_block, n) != HAL_OK) {
        return 0xFFFFFFFFu;
    }
    while (g_rx_done == done) {
        __WFI();
    }
    return g_rx_irqs - before;
}

/* Polled reception: the HAL status. */
uint32_t receive_polled(uint32_t n, uint32_t timeout_ms)
{
    return (uint32_t)HAL_UART_Receive(&g_echo, g_block, n, timeout_ms);
}

__attribute__((used)) const void *const g_keep[] = {
    (const void *)&echo_init, (const void *)&send_block, (const void *)&receive_block,
    (const void *)&receive_polled,
};

int main(void)
{
    echo_init();
    s_echoing = 1;
    HAL_UART_Receive_IT(&g_echo, &s_rx_byte, 1);
    for (;;) {
        irq_off();
        uint32_t waiting = s_tail - s_head;
        if (waiting && !g_echo.TxBusy) {
            uint32_t n = 0;
            while (n < waiting) {
                s_tx[n] = s_ring[(s_head + n) % RING_SIZE];
                ++n;
            }
            s_head += n;
            g_echoed += n;
            HAL_UART_Transmit_IT(&g_echo, s_tx, n);
        } else if (g_end && !waiting && !g_echo.TxBusy) {
            irq_on();
            break;
        } else {
            __WFI(); /* wakes on a pending interrupt although masked */
        }
        irq_on();
    }
    printf("\r\necho: %lu received, %lu echoed, %lu rx irqs, %lu tx irqs, %lu errors\r\n",
           (unsigned long)g_received, (unsigned long)g_echoed, (unsigned long)g_rx_irqs, (unsigned long)g_tx_irqs,
           (unsigned long)g_errors);
    return g_errors ? 1 : 0;
}
