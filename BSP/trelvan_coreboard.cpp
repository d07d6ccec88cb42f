// Board support of the TRELVAN core board.
#include "trelvan_coreboard.h"

#include <stdio.h>

#include "hal_exti.h"
#include "hal_gpio.h"
#include "hal_rcc.h"
#include "hal_reg.h"
#include "trelvan.h"

// The core clock as the system module records it (the start-up has a default).
extern "C" uint32_t g_SystemCoreClock;

namespace {

constexpr uint32_t kResetCauseBits = 0x7FFu;  // RSR bits 10..0
constexpr uint32_t kExtiPriority = 0;
constexpr uint32_t kConsolePins = 0x000Cu;  // GPIOA pins 2 and 3
constexpr uint32_t kConsoleAlternate = 1;

// Messages for RSR bits 10 down to 0.
constexpr const char *kResetSources[] = {
    "reset source: pwr\r",   "reset source: por12\r",  "reset source: soft\r", "reset source: nomap\r",
    "reset source: efc\r",   "reset source: rstn\r",   "reset source: sysreq\r", "reset source: lockup\r",
    "reset source: iwdt\r",  "reset source: wdt\r",    "reset source: lvd\r",
};

// Turns on the port clock before HAL_GPIO_Init writes the port's registers. Every pin set up here
// gets the pull-up and the same drive setting; a caller that omits the alternate function gets 0.
void pin_init(GPIO_TypeDef *port, uint32_t port_clock, uint32_t pin, uint32_t mode, uint32_t alternate = 0)
{
    hal_set_bits(&RCC->AHBENR, port_clock);
    hal_set_bits(&RCC->APB2ENR, RCC_APB2ENR_GPIOCFG);
    GPIO_InitTypeDef init = {};
    init.Pin = pin;
    init.Mode = mode;
    init.Pull = GPIO_PULLUP;
    init.Drive = GPIO_DRIVE_3;
    init.Alternate = alternate;
    HAL_GPIO_Init(port, &init);
}

}  // namespace

extern "C" {

UART_HandleTypeDef BSP_UART_Handle;

void BSP_LED_Init(void)
{
    pin_init(BSP_LED_PORT, RCC_AHBENR_GPIOF, BSP_LED_PIN, GPIO_MODE_OUTPUT_PP);
    HAL_GPIO_WritePin(BSP_LED_PORT, BSP_LED_PIN, GPIO_PIN_SET);
}

// The LED lights on a low level, so RESET switches it on and SET switches it off.
void BSP_LED_On(void) { HAL_GPIO_WritePin(BSP_LED_PORT, BSP_LED_PIN, GPIO_PIN_RESET); }

void BSP_LED_Off(void) { HAL_GPIO_WritePin(BSP_LED_PORT, BSP_LED_PIN, GPIO_PIN_SET); }

void BSP_LED_Toggle(void) { HAL_GPIO_TogglePin(BSP_LED_PORT, BSP_LED_PIN); }

void BSP_PB_Init(void)
{
    pin_init(BSP_PB_PORT, RCC_AHBENR_GPIOC, BSP_PB_PIN, GPIO_MODE_IT_FALLING);
    // The EXTI flag goes first: a line still pending could set the NVIC's pending bit again right
    // after it was cleared. Enabling comes last, so an old edge does not raise an interrupt and
    // the priority is already in place.
    HAL_EXTI_ClearPending(BSP_PB_PIN);  // drop any edge seen before
    __NVIC_ClearPendingIRQ(EXTI15_10_IRQn);
    __NVIC_SetPriority(EXTI15_10_IRQn, kExtiPriority);
    __NVIC_EnableIRQ(EXTI15_10_IRQn);
}

// The pull-up chosen in pin_init holds the pin high while the button is open.
uint32_t BSP_PB_GetState(void) { return HAL_GPIO_ReadPin(BSP_PB_PORT, BSP_PB_PIN); }

void BSP_UART_Init(void)
{
    BSP_UART_Handle.Instance = UART2;
    BSP_UART_Handle.Init.BaudRate = BSP_UART_BAUDRATE;
    BSP_UART_Handle.Init.WordLength = UART_WORDLENGTH_8B;
    BSP_UART_Handle.Init.StopBits = UART_STOPBITS_1;
    BSP_UART_Handle.Init.Parity = UART_PARITY_NONE;
    BSP_UART_Handle.Init.Mode = UART_MODE_TX_RX;
    BSP_UART_Handle.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    (void)HAL_UART_Init(&BSP_UART_Handle);
    // Selects the console port before the printf below sends the banner.
    HAL_UART_SetDebugUart(BSP_UART_Handle.Instance);

    // The core clock is read before the three queries.
    uint32_t core = g_SystemCoreClock;
    uint32_t hclk = HAL_RCC_GetHCLKFreq();
    uint32_t pclk1 = HAL_RCC_GetPCLK1Freq();
    uint32_t pclk2 = HAL_RCC_GetPCLK2Freq();
    printf("\r\n\r\n====== TRELVAN MCU is runing ======\r\nSysCoreClk: %dHz, HCLK:%dHz\r\nPCLK1:%dHz, PCLK2:%dHz\r\n\r\n",
           (int)core, (int)hclk, (int)pclk1, (int)pclk2);
}

// Relies on the Instance that BSP_UART_Init stored in the shared handle, so call that first.
void BSP_UART_DeInit(void) { (void)HAL_UART_DeInit(&BSP_UART_Handle); }

void BSP_MCO_Init(void)
{
    pin_init(BSP_MCO_PORT, RCC_AHBENR_GPIOA, BSP_MCO_PIN, GPIO_MODE_AF_PP);
    RCC_MCOInitTypeDef mco = {};
    mco.Output = RCC_MCO_OUTPUT1;
    (void)HAL_RCC_MCOConfig(&mco);
}

void get_reset_source(void)
{
    // Takes a copy before the clear, which would otherwise wipe the causes about to be printed.
    uint32_t rsr = RCC->RSR;
    hal_set_bits(&RCC->RSR, RCC_RSR_CLEAR);
    if ((rsr & kResetCauseBits) == 0) {
        puts("reset source" "\xA3\xBA" "unknown\r");
        return;
    }
    for (unsigned i = 0; i < 11; ++i) {
        // Entry i belongs to bit 10 - i, so the table order must follow the bits. Several causes
        // can be set at once: 0x24 (bits 5 and 2) prints rstn at i = 5, then iwdt at i = 8. puts
        // adds the line feed after each "\r".
        if (rsr & (1u << (10 - i))) {
            puts(kResetSources[i]);
        }
    }
}

// The board's console wiring, for an application without a UART MSP of its
// own: pins, then the UART clock. The console is polled: no interrupt.
__attribute__((weak)) void HAL_UART_MspInit(UART_HandleTypeDef *huart)
{
    if (huart->Instance != UART2) {
        return;
    }
    pin_init(GPIOA, RCC_AHBENR_GPIOA, kConsolePins, GPIO_MODE_AF_PP, kConsoleAlternate);
    hal_set_bits(&RCC->APB1ENR, RCC_APB1ENR_UART2);
}

__attribute__((weak)) void HAL_UART_MspDeInit(UART_HandleTypeDef *huart)
{
    if (huart->Instance != UART2) {
        return;
    }
    // The GPIOA port clock stays on, because the clock output pin is on the same port.
    hal_clear_bits(&RCC->APB1ENR, RCC_APB1ENR_UART2);
    HAL_GPIO_DeInit(GPIOA, kConsolePins);
}

void assert_failed(uint8_t *file, uint32_t line)
{
    // The literal is split after \xBA because the f of "file" is a hex digit and would otherwise
    // be read as part of the escape.
    printf("failed" "\xA3\xBA" "file:%s, line:%u\r\n", (const char *)file, (unsigned)line);
    // Holds the caller here for good; interrupts are not masked, so enabled handlers can still
    // run.
    for (;;) {
    }
}

}  // extern "C"
