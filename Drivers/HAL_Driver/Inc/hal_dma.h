/*
 * DMA handle. The UART handle carries one for each direction; this kit has
 * no DMA service, so the UART service transfers by polling and leaves the
 * handle pointers as the caller set them.
 */
#ifndef HAL_DMA_H
#define HAL_DMA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void *Instance;          /* DMA channel registers */
    uint32_t Request;        /* peripheral request line */
    volatile uint32_t State;
} DMA_HandleTypeDef;

#ifdef __cplusplus
}
#endif

#endif /* HAL_DMA_H */
