#include "uart.h"

#include <cstddef>

#include "rcc.h"
#include "trelvan.h"
#include "trelvan/sim/board.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

const Register<Uart> Uart::kRegisters[] = {
    {.offset = kDr, .name = "DR", .read = &Uart::read_dr, .write = &Uart::write_dr},
    {.offset = kFr, .name = "FR", .access = RegAccess::ReadOnly, .read = &Uart::read_fr},
    {.offset = kBrr, .name = "BRR"},
    {.offset = kIe, .name = "IE", .write = &Uart::write_ie},
    {.offset = kIsr, .name = "ISR"},
    {.offset = kCr1, .name = "CR1"},
    {.offset = 0x18, .name = "CR2"},
    {.offset = 0x1C, .name = "CR3"},
    {.offset = 0x20, .name = "GTPR"},
    {.offset = 0x24, .name = "BCNT"},
};
static_assert(Uart::kCr1 == offsetof(UART_TypeDef, CR1) && Uart::kSize == sizeof(UART_TypeDef));

Uart::Uart(Board& board, std::string name, uint32_t base)
    : RegisterModel(board, std::move(name), base, kSize, kRegisters),
      irqn_(base == UART1_BASE ? UART1_IRQn : UART2_IRQn),
      clock_reg_(base == UART1_BASE ? Rcc::kApb2Enr : Rcc::kApb1Enr),
      clock_bit_(base == UART1_BASE ? RCC_APB2ENR_UART1 : RCC_APB1ENR_UART2) {
    if (base != UART1_BASE && base != UART2_BASE) throw SimError("no UART at " + offset_text(base));
    reset();
}

bool Uart::clocked() const { return rcc_of(board_).reg(clock_reg_) & clock_bit_; }

void Uart::update_irq() {
    uint32_t ie = reg(kIe);
    if ((ie & kTxe) || ((ie & kRxne) && s_.rx_count)) board_.nvic().raise_irq(irqn_);
}

uint32_t Uart::read_dr(uint32_t&) {
    if (!s_.rx_count) return 0;
    uint8_t b = s_.rx[s_.rx_head];
    s_.rx_head = (s_.rx_head + 1) % kRxFifo;
    --s_.rx_count;
    return b;
}

uint32_t Uart::read_fr(uint32_t&) { return kTxe | kTc | (s_.rx_count ? kRxne : 0); }

void Uart::write_dr(uint32_t&, uint32_t value) {
    if (!clocked()) return flag("transmit while the UART clock is off: byte lost");
    if ((reg(kCr1) & (kUe | kTe)) != (kUe | kTe))
        return flag("transmit while the UART or its transmitter is disabled: byte lost");
    board_.console_put(char(value & 0xFF));
}

void Uart::write_ie(uint32_t& v, uint32_t value) {
    v = value;
    update_irq();
}

void Uart::receive(const std::string& bytes) {
    for (char c : bytes) {
        if (s_.rx_count == kRxFifo) {
            flag("byte received into a full FIFO: lost");
            continue;
        }
        s_.rx[(s_.rx_head + s_.rx_count++) % kRxFifo] = uint8_t(c);
    }
    update_irq();
}

}  // namespace trelvan::sim
