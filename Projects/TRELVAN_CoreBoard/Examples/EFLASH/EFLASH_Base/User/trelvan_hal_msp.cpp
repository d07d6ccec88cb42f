// Board-level set-up of the UARTs for the UART service: pins, clocks and the
// interrupt controller.
#include "hal_gpio.h"
#include "hal_reg.h"
#include "hal_uart.h"
#include "trelvan.h"

namespace {

constexpr uint32_t kFlowPinA = 0x8000u;  // HwFlowCtl bit 15
constexpr uint32_t kFlowPinB = 0x4000u;  // HwFlowCtl bit 14
constexpr uint32_t kUartIrqPriority = 5;

struct UartWiring {
    uint32_t data_pins, flow_pin_a, flow_pin_b;
    volatile uint32_t *clock_reg;
    uint32_t clock_bit;
    IRQn_Type irq;
};

// Data pins, then the flow-control pins asked for, each with its own call;
// the UART clock once the pins are set; then its interrupt.
void uart_msp_init(const UartWiring &w, uint32_t flow)
{
    GPIO_InitTypeDef GPIO_Uart = {};
    hal_set_bits(&RCC->AHBENR, RCC_AHBENR_GPIOA);
    hal_set_bits(&RCC->APB2ENR, RCC_APB2ENR_GPIOCFG);
    GPIO_Uart.Pin = w.data_pins;
    GPIO_Uart.Mode = GPIO_MODE_AF_PP;
    GPIO_Uart.Pull = GPIO_PULLUP;
    GPIO_Uart.Drive = GPIO_DRIVE_3;
    GPIO_Uart.Alternate = 1;
    HAL_GPIO_Init(GPIOA, &GPIO_Uart);
    if (flow & kFlowPinA) {
        GPIO_Uart.Pin = w.flow_pin_a;
        HAL_GPIO_Init(GPIOA, &GPIO_Uart);
    }
    if (flow & kFlowPinB) {
        GPIO_Uart.Pin = w.flow_pin_b;
        HAL_GPIO_Init(GPIOA, &GPIO_Uart);
    }
    hal_set_bits(w.clock_reg, w.clock_bit);
    __NVIC_ClearPendingIRQ(w.irq);
    __NVIC_SetPriority(w.irq, kUartIrqPriority);
    __NVIC_EnableIRQ(w.irq);
}

}  // namespace

extern "C" {

void HAL_UART_MspInit(UART_HandleTypeDef *huart)
{
    if (huart->Instance == UART1) {
        uart_msp_init({0x0600, 0x0800, 0x1000, &RCC->APB2ENR, RCC_APB2ENR_UART1, UART1_IRQn},
                      huart->Init.HwFlowCtl);
    }
    if (huart->Instance == UART2) {
        uart_msp_init({0x000C, 0x0001, 0x0002, &RCC->APB1ENR, RCC_APB1ENR_UART2, UART2_IRQn},
                      huart->Init.HwFlowCtl);
    }
}

// Only UART1 is undone; the GPIOA clock and the configuration clock stay on.
void HAL_UART_MspDeInit(UART_HandleTypeDef *huart)
{
    if (huart->Instance != UART1) {
        return;
    }
    hal_clear_bits(&RCC->APB2ENR, RCC_APB2ENR_UART1);
    HAL_GPIO_DeInit(GPIOA, 0x0600);
    if (huart->Init.HwFlowCtl & kFlowPinA) {
        HAL_GPIO_DeInit(GPIOA, 0x0800);
    }
    if (huart->Init.HwFlowCtl & kFlowPinB) {
        HAL_GPIO_DeInit(GPIOA, 0x1000);
    }
    __NVIC_DisableIRQ(UART1_IRQn);
}

}  // extern "C"
