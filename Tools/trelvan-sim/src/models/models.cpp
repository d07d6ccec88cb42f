/*
 * Builds the full set of peripheral models and hands each one to the board, which takes ownership
 * through the unique_ptr.
 */
#include "trelvan/sim/models.h"

#include <memory>

#include "trelvan/sim/board.h"
#include "efc.h"
#include "exti.h"
#include "gpio.h"
#include "hash.h"
#include "fau.h"
#include "aes.h"
#include "hrng.h"
#include "rcc.h"
#include "uart.h"
#include "trelvan.h"

namespace trelvan::sim {

void install_models(Board& board) {
    // The port, hash and generator models look up RCC when they are accessed, not when they are
    // built, so it must be present by the first guest access.
    board.add(std::make_unique<Rcc>(board));
    board.add(std::make_unique<Efc>(board));
    // Distance from GPIOA in strides, giving 0, 2 and 5 for the three ports.
    board.add(std::make_unique<Gpio>(board, "GPIOA", (GPIOA_BASE - GPIOA_BASE) / GPIO_PORT_STRIDE));
    board.add(std::make_unique<Gpio>(board, "GPIOC", (GPIOC_BASE - GPIOA_BASE) / GPIO_PORT_STRIDE));
    board.add(std::make_unique<Gpio>(board, "GPIOF", (GPIOF_BASE - GPIOA_BASE) / GPIO_PORT_STRIDE));
    board.add(std::make_unique<Exti>(board));
    board.add(std::make_unique<HashEngine>(board));
    board.add(std::make_unique<Fau>(board));
    board.add(std::make_unique<Uart>(board, "UART1", UART1_BASE));
    board.add(std::make_unique<Uart>(board, "UART2", UART2_BASE));
    board.add(std::make_unique<Aes>(board));
    board.add(std::make_unique<Hrng>(board));
}

}  // namespace trelvan::sim
