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

namespace trelvan::sim {

void install_models(Board& board) {
    board.add(std::make_unique<Rcc>(board));
    board.add(std::make_unique<Efc>(board));
    board.add(std::make_unique<Gpio>(board, "GPIOA", 0));
    board.add(std::make_unique<Gpio>(board, "GPIOC", 2));
    board.add(std::make_unique<Gpio>(board, "GPIOF", 5));
    board.add(std::make_unique<Exti>(board));
    board.add(std::make_unique<HashEngine>(board));
    board.add(std::make_unique<Fau>(board));
    board.add(std::make_unique<Uart>(board, "UART1", 0x40013800));
    board.add(std::make_unique<Uart>(board, "UART2", 0x40004400));
    board.add(std::make_unique<Aes>(board));
    board.add(std::make_unique<Hrng>(board));
}

}  // namespace trelvan::sim
