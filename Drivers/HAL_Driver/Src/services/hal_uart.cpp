// UART service: set-up of UART1/UART2 and polled transmission.
#include "hal_uart.h"

#include "hal_rcc.h"
#include "hal_reg.h"
#include "trelvan.h"

namespace {

constexpr uint32_t kCr1Enable = 1u << 0, kCr1Receiver = 1u << 2, kCr1Transmitter = 1u << 3;
constexpr uint32_t kFrTxEmpty = 1u << 7;

bool known_settings(const UART_InitTypeDef &init)
{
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
    const uint32_t pclk = uart == UART1 ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();
    const uint32_t brr = (uint32_t)(((uint64_t)pclk + init.BaudRate / 2) / init.BaudRate);
    if (brr < 16 || brr > 0xFFFF) {
        return HAL_ERROR;  // the divider register cannot give this rate
    }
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

HAL_ResultTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *data, uint32_t size)
{
    if (huart == nullptr || (huart->Instance != UART1 && huart->Instance != UART2) || (data == nullptr && size != 0)) {
        return HAL_ERROR;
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

}  // extern "C"
