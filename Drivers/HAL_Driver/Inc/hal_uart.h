/*
 * UART service for UART1 and UART2, and the console behind printf and puts.
 *
 * Sequence of use: fill Instance and Init of a handle, HAL_UART_Init (which
 * calls HAL_UART_MspInit for pins, clock and interrupt first), then
 * HAL_UART_SetDebugUart to send standard output there. Transmission is by
 * polling; the UART's own interrupt sources stay off.
 *
 * Register use: BRR = PCLK / BaudRate, rounded (UART1 on PCLK2, UART2 on
 * PCLK1); CR2 = WordLength | StopBits | Parity; CR3 = HwFlowCtl; CR1 bit 3
 * transmitter, bit 2 receiver, bit 0 UART enable; FR bit 7 transmit empty.
 */
#ifndef HAL_UART_H
#define HAL_UART_H

#include <stdint.h>

#include "hal_def.h"
#include "hal_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UART_WORDLENGTH_5B 0x00u
#define UART_WORDLENGTH_6B 0x40u
#define UART_WORDLENGTH_7B 0x80u
#define UART_WORDLENGTH_8B 0xC0u
#define UART_STOPBITS_1 0x00u
#define UART_STOPBITS_2 0x10u
#define UART_PARITY_NONE 0x0u
#define UART_PARITY_EVEN 0x2u
#define UART_PARITY_ODD  0x3u
#define UART_MODE_TX    0x100u
#define UART_MODE_RX    0x200u
#define UART_MODE_TX_RX 0x300u
#define UART_HWCONTROL_NONE 0x0000u
#define UART_HWCONTROL_CTS  0x4000u
#define UART_HWCONTROL_RTS  0x8000u

typedef struct {
    uint32_t BaudRate;
    uint32_t WordLength; /* UART_WORDLENGTH_x */
    uint32_t StopBits;   /* UART_STOPBITS_x */
    uint32_t Parity;     /* UART_PARITY_x */
    uint32_t Mode;       /* UART_MODE_x */
    uint32_t HwFlowCtl;  /* UART_HWCONTROL_x mask */
} UART_InitTypeDef;

typedef struct {
    UART_TypeDef *Instance;
    UART_InitTypeDef Init;
    uint32_t TxSize;
    volatile uint32_t TxCount;
    uint8_t *TxData;
    uint32_t RxSize;
    volatile uint32_t RxCount;
    uint8_t *RxData;
    volatile uint8_t TxBusy;
    volatile uint8_t RxBusy;
    DMA_HandleTypeDef *HDMA_Tx;
    DMA_HandleTypeDef *HDMA_Rx;
    volatile uint32_t ErrorCode;
} UART_HandleTypeDef;

/* HAL_UART_MspInit(huart), then the UART from huart->Init. HAL_ERROR (after
 * the MSP) for an instance other than UART1/UART2 or a setting out of range. */
HAL_ResultTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
/* Disables the UART, then HAL_UART_MspDeInit(huart). */
HAL_ResultTypeDef HAL_UART_DeInit(UART_HandleTypeDef *huart);
/* Sends `size` bytes, waiting for room before each. */
HAL_ResultTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *data, uint32_t size);
/* printf and puts write to this UART from now on (NULL: output is dropped). */
void HAL_UART_SetDebugUart(UART_TypeDef *uart);

/* Board set-up hooks, called by HAL_UART_Init / HAL_UART_DeInit: defined by
 * the application, or by the board support package for its console UART. */
void HAL_UART_MspInit(UART_HandleTypeDef *huart);
void HAL_UART_MspDeInit(UART_HandleTypeDef *huart);

#ifdef __cplusplus
}
#endif

#endif /* HAL_UART_H */
