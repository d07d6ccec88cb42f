/*
 * UART service for UART1 and UART2, and the console behind printf and puts.
 *
 * Sequence of use: fill Instance and Init of a handle, HAL_UART_Init (which
 * calls HAL_UART_MspInit for pins, clock and interrupt first), then
 * HAL_UART_SetDebugUart to send standard output there.
 *
 * Polled: HAL_UART_Transmit, HAL_UART_Receive (with a timeout in ticks of
 * HAL_GetTick). Interrupt-driven: HAL_UART_Transmit_IT / HAL_UART_Receive_IT
 * start a transfer and return; the application's UARTn_IRQHandler calls
 * HAL_UART_IRQHandler with the handle, which moves one byte per interrupt
 * and calls HAL_UART_TxCpltCallback / HAL_UART_RxCpltCallback when the last
 * one has gone or arrived (from the interrupt), HAL_UART_ErrorCallback on an
 * overrun. The callbacks are weak and do nothing unless the application
 * defines them. One transfer per direction at a time: a second start while
 * one runs returns HAL_BUSY. The UART interrupt must be enabled in the NVIC
 * (the UART MSP does it for UART1 and UART2).
 *
 * Register use: BRR = PCLK / BaudRate, rounded (UART1 on PCLK2, UART2 on
 * PCLK1); CR2 = WordLength | StopBits | Parity; CR3 = HwFlowCtl; CR1 bit 3
 * transmitter, bit 2 receiver, bit 0 UART enable; FR and IE bits as named in
 * trelvan.h (UART_FR_*, UART_IE_*).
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

/* ErrorCode bits. */
#define HAL_UART_ERROR_NONE 0x00u
#define HAL_UART_ERROR_ORE  0x08u /* receive overrun: bytes were lost */

/* Timeout of HAL_UART_Receive that never ends. */
#define HAL_MAX_DELAY 0xFFFFFFFFu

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
/* Sends `size` bytes, waiting for room before each; HAL_BUSY while an
 * interrupt-driven transmission runs. */
HAL_ResultTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *data, uint32_t size);
/* Receives `size` bytes into `data`, waiting at most `timeout` ticks (ms) in
 * all: HAL_TIMEOUT when they did not all arrive (RxCount tells how many did),
 * HAL_ERROR when an overrun lost bytes on the way (ErrorCode has
 * HAL_UART_ERROR_ORE; the bytes after it are still received), HAL_BUSY while
 * an interrupt-driven reception runs. */
HAL_ResultTypeDef HAL_UART_Receive(UART_HandleTypeDef *huart, uint8_t *data, uint32_t size, uint32_t timeout);
/* Starts sending `size` bytes (size > 0), one per transmit-empty interrupt;
 * `data` must stay valid until HAL_UART_TxCpltCallback. */
HAL_ResultTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef *huart, const uint8_t *data, uint32_t size);
/* Starts receiving `size` bytes (size > 0) into `data`, one per
 * receive interrupt; HAL_UART_RxCpltCallback once all have arrived. */
HAL_ResultTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *data, uint32_t size);
/* The UART's interrupt: call from UART1_IRQHandler / UART2_IRQHandler. */
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);
/* Called from HAL_UART_IRQHandler; weak, empty unless the application
 * defines them. */
void HAL_UART_TxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart);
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
