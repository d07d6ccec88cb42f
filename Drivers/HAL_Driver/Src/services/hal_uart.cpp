// UART service: set-up of UART1/UART2, polled and interrupt-driven transfers.
#include "hal_uart.h"

#include "hal_rcc.h"
#include "hal_reg.h"
#include "hal_tick.h"
#include "trelvan.h"

namespace {

// Sets up UART1 and UART2 and moves bytes through them, either by polling flags or from the
// interrupt handler. The handle holds the state of both directions: a buffer, size, count and busy
// flag each for sending and receiving. HAL_UART_Init comes first; the _IT calls then only record
// the buffer and enable an interrupt source, and HAL_UART_IRQHandler moves the bytes, masks the
// source after the last one and calls the completion callback. While a busy flag is set, another
// start in that direction returns HAL_BUSY.
constexpr uint32_t kCr1Enable = UART_CR1_UE, kCr1Receiver = UART_CR1_RE, kCr1Transmitter = UART_CR1_TE;
constexpr uint32_t kFrTxEmpty = UART_FR_TXE;
constexpr uint32_t kRxInterrupts = UART_IE_RXNEIE | UART_IE_OREIE;

bool known_uart(const UART_HandleTypeDef *huart)
{
    return huart != nullptr && (huart->Instance == UART1 || huart->Instance == UART2);
}

// An overrun: the flag is cleared (it stays set until then) and recorded.
void take_overrun(UART_HandleTypeDef *huart)
{
    huart->Instance->ISR = UART_ISR_ORE;
    huart->ErrorCode = huart->ErrorCode | HAL_UART_ERROR_ORE;
}

bool known_settings(const UART_InitTypeDef &init)
{
    // The masks refuse stray bits because HAL_UART_Init ORs WordLength, StopBits and Parity
    // straight into CR2, where a stray bit would alter another field. Parity 1 needs its own test,
    // as the upper bound alone would let it through.
    return init.BaudRate != 0 && (init.WordLength & ~UART_WORDLENGTH_8B) == 0 &&
           (init.StopBits & ~UART_STOPBITS_2) == 0 && init.Parity != 1 && init.Parity <= UART_PARITY_ODD &&
           init.Mode != 0 && (init.Mode & ~UART_MODE_TX_RX) == 0 &&
           (init.HwFlowCtl & ~(UART_HWCONTROL_CTS | UART_HWCONTROL_RTS)) == 0;
}

}  // namespace

extern "C" {

HAL_ResultTypeDef HAL_UART_Init(UART_HandleTypeDef *huart)
{
    if (huart == nullptr) {
        return HAL_ERROR;
    }
    HAL_UART_MspInit(huart);
    UART_TypeDef *uart = huart->Instance;
    const UART_InitTypeDef &init = huart->Init;
    if ((uart != UART1 && uart != UART2) || !known_settings(init)) {
        return HAL_ERROR;
    }
    // The two UARTs hang on different peripheral clocks, so a later change of either clock makes
    // the divider computed here stale until HAL_UART_Init runs again.
    const uint32_t pclk = uart == UART1 ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();
    // Adding half the baud rate rounds to the nearest divider. With a 60 MHz clock, 115200 baud
    // gives 60057600 / 115200 = 521, while 600 baud gives 100000 and is refused below. The 64-bit
    // sum cannot overflow.
    const uint32_t brr = (uint32_t)(((uint64_t)pclk + init.BaudRate / 2) / init.BaudRate);
    if (brr < 16 || brr > 0xFFFF) {
        return HAL_ERROR;  // the divider register cannot give this rate
    }
    // The UART is off while its divider and format change; the direction bits follow, and the
    // enable bit is set last.
    hal_clear_bits(&uart->CR1, kCr1Enable);
    uart->BRR = brr;
    uart->CR2 = init.WordLength | init.StopBits | init.Parity;
    uart->CR3 = init.HwFlowCtl;
    uart->IE = 0;  // transmission is polled; no UART interrupt source is used
    uint32_t dirs = ((init.Mode & UART_MODE_TX) ? kCr1Transmitter : 0) | ((init.Mode & UART_MODE_RX) ? kCr1Receiver : 0);
    hal_set_bits(&uart->CR1, dirs);
    hal_set_bits(&uart->CR1, kCr1Enable);
    huart->TxBusy = 0;
    huart->RxBusy = 0;
    huart->ErrorCode = 0;
    return HAL_OK;
}

// The registers are touched only for a known UART, but the MspDeInit hook runs for any handle that
// is not null, after the UART has been switched off.
HAL_ResultTypeDef HAL_UART_DeInit(UART_HandleTypeDef *huart)
{
    if (huart == nullptr) {
        return HAL_ERROR;
    }
    if (huart->Instance == UART1 || huart->Instance == UART2) {
        hal_clear_bits(&huart->Instance->CR1, kCr1Enable | kCr1Receiver | kCr1Transmitter);
    }
    HAL_UART_MspDeInit(huart);
    return HAL_OK;
}

// Waits for an empty data register before each byte, without a time limit. It returns once the
// last byte is written to DR, so that byte may still be on its way out. A size of 0 succeeds at
// once.
HAL_ResultTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *data, uint32_t size)
{
    if (huart == nullptr || (huart->Instance != UART1 && huart->Instance != UART2) || (data == nullptr && size != 0)) {
        return HAL_ERROR;
    }
    if (huart->TxBusy) {
        return HAL_BUSY;  // an interrupt-driven transmission runs
    }
    UART_TypeDef *uart = huart->Instance;
    huart->TxBusy = 1;
    huart->TxData = const_cast<uint8_t *>(data);
    huart->TxSize = size;
    huart->TxCount = 0;
    for (uint32_t i = 0; i < size; ++i) {
        while ((uart->FR & kFrTxEmpty) == 0) {
        }
        uart->DR = data[i];
        huart->TxCount = i + 1;
    }
    huart->TxBusy = 0;
    return HAL_OK;
}

// The timeout covers the whole transfer, not each byte, and is tested only while no byte is
// waiting; 0 gives up at the first empty poll. After HAL_TIMEOUT, RxCount tells how many bytes
// arrived. An overrun does not stop the loop: the buffer is still filled and the result is then
// HAL_ERROR.
HAL_ResultTypeDef HAL_UART_Receive(UART_HandleTypeDef *huart, uint8_t *data, uint32_t size, uint32_t timeout)
{
    if (!known_uart(huart) || (data == nullptr && size != 0)) {
        return HAL_ERROR;
    }
    if (huart->RxBusy) {
        return HAL_BUSY;
    }
    UART_TypeDef *uart = huart->Instance;
    const uint32_t start = HAL_GetTick();
    huart->RxData = data;
    huart->RxSize = size;
    huart->RxCount = 0;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    for (uint32_t i = 0; i < size; ++i) {
        uint32_t fr;
        // One read of FR serves both flag tests, so the overrun check after the loop sees the same
        // moment as the RXNE that ended it.
        while (((fr = uart->FR) & UART_FR_RXNE) == 0) {
            if (fr & UART_FR_ORE) {
                take_overrun(huart);
            }
            // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFFF0 to 0x10 is
            // 0x20, or 32 ms.
            if (timeout != HAL_MAX_DELAY && HAL_GetTick() - start >= timeout) {
                return HAL_TIMEOUT;
            }
        }
        if (fr & UART_FR_ORE) {
            take_overrun(huart);
        }
        data[i] = (uint8_t)uart->DR;
        huart->RxCount = i + 1;
    }
    return huart->ErrorCode ? HAL_ERROR : HAL_OK;
}

// Only starts the transfer. The handler reads straight from the caller's buffer, so it must stay
// valid and unchanged until HAL_UART_TxCpltCallback.
HAL_ResultTypeDef HAL_UART_Transmit_IT(UART_HandleTypeDef *huart, const uint8_t *data, uint32_t size)
{
    if (!known_uart(huart) || data == nullptr || size == 0) {
        return HAL_ERROR;
    }
    if (huart->TxBusy) {
        return HAL_BUSY;
    }
    huart->TxData = const_cast<uint8_t *>(data);
    huart->TxSize = size;
    huart->TxCount = 0;
    // Set before the interrupt is enabled: a handler that finds TxBusy clear masks TXEIE again and
    // sends nothing.
    huart->TxBusy = 1;
    // The interrupt comes at once (DR is empty) and sends the first byte.
    hal_set_bits(&huart->Instance->IE, UART_IE_TXEIE);
    return HAL_OK;
}

HAL_ResultTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *data, uint32_t size)
{
    if (!known_uart(huart) || data == nullptr || size == 0) {
        return HAL_ERROR;
    }
    if (huart->RxBusy) {
        return HAL_BUSY;
    }
    huart->RxData = data;
    huart->RxSize = size;
    huart->RxCount = 0;
    huart->ErrorCode = HAL_UART_ERROR_NONE;
    // Must precede the interrupt enable, since the handler drops a received byte while RxBusy is
    // clear.
    huart->RxBusy = 1;
    hal_set_bits(&huart->Instance->IE, kRxInterrupts);
    return HAL_OK;
}

// One byte each way per call: the interrupt line stays asserted while more
// is to be done, so the handler is entered again after it returns.
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart)
{
    if (!known_uart(huart)) {
        return;
    }
    UART_TypeDef *uart = huart->Instance;
    const uint32_t pending = uart->ISR;
    if (pending & UART_ISR_ORE) {
        take_overrun(huart);
        HAL_UART_ErrorCallback(huart);
    }
    if (pending & UART_ISR_RXNE) {
        const uint8_t byte = (uint8_t)uart->DR;  // read in any case: it releases the line
        if (huart->RxBusy) {
            huart->RxData[huart->RxCount] = byte;
            huart->RxCount = huart->RxCount + 1;
            if (huart->RxCount == huart->RxSize) {
                // Masked and marked idle before the callback, so that the callback itself can
                // start the next reception with HAL_UART_Receive_IT.
                hal_clear_bits(&uart->IE, kRxInterrupts);
                huart->RxBusy = 0;
                HAL_UART_RxCpltCallback(huart);
            }
        }
    }
    if (pending & UART_ISR_TXE) {
        if (huart->TxBusy) {
            uart->DR = huart->TxData[huart->TxCount];
            huart->TxCount = huart->TxCount + 1;
        }
        // The entry that writes the last byte also ends the transfer: with TxSize 3, the third
        // byte makes TxCount 3. The callback therefore means that the buffer is free, not that the
        // line is idle.
        if (!huart->TxBusy || huart->TxCount == huart->TxSize) {
            hal_clear_bits(&uart->IE, UART_IE_TXEIE);
            if (huart->TxBusy) {
                huart->TxBusy = 0;
                HAL_UART_TxCpltCallback(huart);
            }
        }
    }
}

// Empty defaults, replaced by defining a function of the same name. They are called from
// HAL_UART_IRQHandler, so a replacement should be short.
__attribute__((weak)) void HAL_UART_TxCpltCallback(UART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_UART_RxCpltCallback(UART_HandleTypeDef *) {}
__attribute__((weak)) void HAL_UART_ErrorCallback(UART_HandleTypeDef *) {}

}  // extern "C"
