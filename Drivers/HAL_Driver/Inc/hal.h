/* The HAL services in one include: tick, clocks, GPIO, EXTI, UART, eflash. */
#ifndef HAL_H
#define HAL_H

#include "hal_def.h"
#include "hal_eflash.h"
#include "hal_exti.h"
#include "hal_gpio.h"
#include "hal_rcc.h"
#include "hal_tick.h"
#include "hal_uart.h"

#endif /* HAL_H */
