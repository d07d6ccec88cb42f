/* A line shell on UART2 (polled): every byte is echoed; a line (ended by CR
 * or LF) is a command:
 *   led on | led off    the LED (PF3, lit when low)
 *   say TEXT            TEXT and CR LF on UART1
 *   count               "count N" with the lines seen so far
 *   exit N              ends the run with status N (semihosting)
 *   fault               a store to an unmapped address (a bus fault, then
 *                       the default handler's loop)
 * Each press of the button (PC13, low while pressed) toggles the LED and
 * prints "button N". Starts with "ready" on UART2 and "uart1 ready" on UART1. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "hal.h"
#include "hal_exti.h"
#include "hal_tick.h"
#include "hal_uart.h"
#include "trelvan_coreboard.h"

#define FR_RXNE (1u << 5)

static UART_HandleTypeDef s_uart1;
static uint32_t s_lines;
static uint32_t s_presses;
static int s_led_lit;

/* The UARTs' clocks: nothing else of the board's wiring is needed here. */
void HAL_UART_MspInit(UART_HandleTypeDef *huart)
{
    if (huart->Instance == UART1) {
        RCC->APB2ENR |= RCC_APB2ENR_UART1;
    } else {
        RCC->APB1ENR |= RCC_APB1ENR_UART2;
    }
}

/* The button's edge interrupt (BSP_PB_Init enables it): the loop polls the
 * level, so the handler only acknowledges the edge. */
void EXTI15_10_IRQHandler(void) { HAL_EXTI_ClearPending(BSP_PB_PIN); }

static void send(UART_HandleTypeDef *huart, const char *text)
{
    (void)HAL_UART_Transmit(huart, (const uint8_t *)text, (uint32_t)strlen(text));
}

static void send_number(UART_HandleTypeDef *huart, const char *label, uint32_t n)
{
    char buf[12];
    int i = (int)sizeof buf - 1;
    buf[i] = '\0';
    do {
        buf[--i] = (char)('0' + n % 10u);
        n /= 10u;
    } while (n != 0u && i > 0);
    send(huart, label);
    send(huart, &buf[i]);
    send(huart, "\r\n");
}

static void set_led(int lit)
{
    s_led_lit = lit;
    if (lit) {
        BSP_LED_On();
    } else {
        BSP_LED_Off();
    }
}

static void command(const char *line)
{
    ++s_lines;
    if (strcmp(line, "led on") == 0) {
        set_led(1);
    } else if (strcmp(line, "led off") == 0) {
        set_led(0);
    } else if (strncmp(line, "say ", 4) == 0) {
        send(&s_uart1, line + 4);
        send(&s_uart1, "\r\n");
    } else if (strcmp(line, "count") == 0) {
        send_number(&BSP_UART_Handle, "count ", s_lines);
    } else if (strncmp(line, "exit ", 5) == 0) {
        exit(atoi(line + 5));
    } else if (strcmp(line, "fault") == 0) {
        *(volatile uint32_t *)0x60000000u = 1u;
    } else if (line[0] != '\0') {
        send(&BSP_UART_Handle, "unknown command\r\n");
    }
}

int main(void)
{
    char line[80];
    size_t len = 0;
    uint32_t was_pressed = 0;

    HAL_Init();
    BSP_UART_Init();
    BSP_LED_Init();
    BSP_PB_Init();
    set_led(0);
    s_uart1.Instance = UART1;
    s_uart1.Init = BSP_UART_Handle.Init;
    (void)HAL_UART_Init(&s_uart1);
    send(&s_uart1, "uart1 ready\r\n");
    send(&BSP_UART_Handle, "ready\r\n");

    for (;;) {
        uint32_t pressed = BSP_PB_GetState() == 0u;
        if (pressed && !was_pressed) {
            set_led(!s_led_lit);
            send_number(&BSP_UART_Handle, "button ", ++s_presses);
        }
        was_pressed = pressed;
        if ((UART2->FR & FR_RXNE) == 0u) {
            continue;
        }
        char c = (char)UART2->DR;
        (void)HAL_UART_Transmit(&BSP_UART_Handle, (const uint8_t *)&c, 1u);
        if (c == '\r' || c == '\n') {
            line[len] = '\0';
            command(line);
            len = 0;
        } else if (len < sizeof line - 1u) {
            line[len++] = c;
        }
    }
}
