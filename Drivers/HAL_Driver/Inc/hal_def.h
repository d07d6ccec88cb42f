/* Common definitions of the HAL: status codes, functional and pin states. */
#ifndef HAL_DEF_H
#define HAL_DEF_H

#include "trelvan.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status of HAL calls; callers test zero against non-zero. */
typedef enum {
    HAL_OK = 0x00,
    HAL_ERROR = 0x01,
    HAL_BUSY = 0x02,
    HAL_TIMEOUT = 0x03
} HAL_ResultTypeDef;

typedef enum { DISABLE = 0, ENABLE = 1 } FunctionalState;

typedef enum { GPIO_PIN_RESET = 0, GPIO_PIN_SET = 1 } GPIO_PinState;

#ifdef __cplusplus
}
#endif

#endif /* HAL_DEF_H */
