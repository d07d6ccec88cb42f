#include "uart.h"

#include <cstddef>
#include <cstring>

#include "rcc.h"
#include "trelvan.h"
#include "trelvan/sim/board.h"
#include "trelvan/sim/nvic.h"

namespace trelvan::sim {

const Register<Uart> Uart::kRegisters[] = {
    {.offset = kDr, .name = "DR", .read = &Uart::read_dr, .write = &Uart::write_dr},
    {.offset = kFr, .name = "FR", .access = RegAccess::ReadOnly, .read = &Uart::read_fr},
    {.offset = kBrr, .name = "BRR"},
    {.offset = kIe, .name = "IE"},
    {.offset = kIsr, .name = "ISR", .read = &Uart::read_isr, .write = &Uart::write_isr},
    {.offset = kCr1, .name = "CR1"},
    {.offset = kCr2, .name = "CR2"},
    {.offset = 0x1C, .name = "CR3"},
    {.offset = 0x20, .name = "GTPR"},
    {.offset = 0x24, .name = "BCNT"},
};
static_assert(Uart::kCr1 == offsetof(UART_TypeDef, CR1) && Uart::kSize == sizeof(UART_TypeDef));

Uart::Uart(Board& board, std::string name, uint32_t base)
    : RegisterModel(board, std::move(name), base, kSize, kRegisters),
      number_(base == UART1_BASE ? 1 : 2),
      irqn_(base == UART1_BASE ? UART1_IRQn : UART2_IRQn),
      clock_reg_(base == UART1_BASE ? Rcc::kApb2Enr : Rcc::kApb1Enr),
      clock_bit_(base == UART1_BASE ? RCC_APB2ENR_UART1 : RCC_APB1ENR_UART2) {
    if (base != UART1_BASE && base != UART2_BASE) throw SimError("no UART at " + offset_text(base));
    reset();
}

// The queued input belongs to the outside world and survives a reset; a
// frame on the line is cut off (the board drops its timers).
void Uart::reset() { RegisterModel::reset(); }

// Every access may change a flag or an enable: the line follows.
uint32_t Uart::read(uint32_t offset, unsigned size) {
    uint32_t v = RegisterModel::read(offset, size);
    update_irq();
    return v;
}

void Uart::write(uint32_t offset, unsigned size, uint32_t value) {
    RegisterModel::write(offset, size, value);
    // Enabling the receiver, or setting its rate, lets waiting input in.
    if (offset == kCr1 || offset == kBrr || offset == kCr2) start_arrival();
    update_irq();
}

// The state, then the queued input with its length before it.
std::vector<uint8_t> Uart::save_state() const {
    std::vector<uint8_t> bytes = RegisterModel::save_state();
    uint32_t n = uint32_t(queued_input());
    const auto* len = reinterpret_cast<const uint8_t*>(&n);
    bytes.insert(bytes.end(), len, len + sizeof n);
    bytes.insert(bytes.end(), input_.begin() + ptrdiff_t(input_head_), input_.end());
    return bytes;
}

void Uart::restore_state(std::span<const uint8_t> bytes) {
    uint32_t n = 0;
    if (bytes.size() >= sizeof(UartState) + sizeof n) std::memcpy(&n, bytes.data() + sizeof(UartState), sizeof n);
    check_state_size(bytes.size(), sizeof(UartState) + sizeof n + n);
    RegisterModel::restore_state(bytes.first(sizeof(UartState)));
    input_.assign(bytes.begin() + sizeof(UartState) + sizeof n, bytes.end());
    input_head_ = 0;
}

bool Uart::clocked() const { return rcc_of(board_).reg(clock_reg_) & clock_bit_; }

bool Uart::receiver_on() const {
    return clocked() && (reg(kCr1) & (kUe | kRe)) == (kUe | kRe) && bit_seconds() > 0;
}

double Uart::bit_seconds() const {
    const Rcc& rcc = rcc_of(board_);
    uint32_t pclk = number_ == 1 ? rcc.pclk2_hz() : rcc.pclk1_hz();
    uint32_t brr = reg(kBrr) & 0xFFFF;
    return brr && pclk ? double(brr) / pclk : 0;
}

unsigned Uart::frame_bits() const {
    uint32_t cr2 = reg(kCr2);
    unsigned data = 5 + ((cr2 >> 6) & 3);
    unsigned parity = (cr2 & 3) ? 1 : 0;
    unsigned stop = (cr2 & (1u << 4)) ? 2 : 1;
    return 1 + data + parity + stop;
}

uint32_t Uart::flags() const { return kTxe | kTc | (s_.rx_count ? kRxne : 0) | (s_.overrun ? kOre : 0); }

// The interrupt line is a level: high while a flag and its enable are set
// (the NVIC pends it again after the handler returns while it stays high).
void Uart::update_irq() {
    board_.nvic().set_line(irqn_, flags() & reg(kIe) & (kTxe | kTc | kRxne | kOre));
}

uint32_t Uart::read_dr(uint32_t&) {
    if (!s_.rx_count) return 0;
    uint8_t b = s_.rx[s_.rx_head];
    s_.rx_head = (s_.rx_head + 1) % kRxFifo;
    --s_.rx_count;
    return b;
}

uint32_t Uart::read_fr(uint32_t&) { return flags(); }

uint32_t Uart::read_isr(uint32_t&) { return flags() & reg(kIe); }

void Uart::write_dr(uint32_t&, uint32_t value) {
    if (!clocked()) return flag("transmit while the UART clock is off: byte lost");
    if ((reg(kCr1) & (kUe | kTe)) != (kUe | kTe))
        return flag("transmit while the UART or its transmitter is disabled: byte lost");
    board_.uart_transmitted(number_, uint8_t(value));
}

void Uart::write_isr(uint32_t&, uint32_t value) {
    if (value & kOre) s_.overrun = false;
}

// A byte at the end of its frame enters the FIFO, or overruns it.
void Uart::take(uint8_t byte) {
    if (s_.rx_count == kRxFifo) {
        s_.overrun = true;
        flag("byte received into a full FIFO: lost (overrun)");
        return;
    }
    s_.rx[(s_.rx_head + s_.rx_count++) % kRxFifo] = byte;
}

void Uart::queue_input(std::string_view bytes) {
    if (input_head_ == input_.size()) input_.clear(), input_head_ = 0;
    input_.append(bytes);
    start_arrival();
}

// The next queued byte goes on the line when the receiver is on; it is in
// the FIFO one frame time later.
void Uart::start_arrival() {
    if (s_.arriving || input_head_ == input_.size() || !receiver_on()) return;
    s_.arriving = true;
    for (auto& l : line_listeners_) l(uint8_t(input_[input_head_]));
    board_.schedule_seconds(board_.seconds() + frame_bits() * bit_seconds(), [this] { arrive(); });
}

void Uart::arrive() {
    s_.arriving = false;
    if (input_head_ == input_.size()) return;  // (state restored without its queue)
    uint8_t byte = uint8_t(input_[input_head_++]);
    if (input_head_ > 4096 && input_head_ * 2 > input_.size()) input_.erase(0, input_head_), input_head_ = 0;
    if (receiver_on()) take(byte);
    else flag("byte arrived with the receiver off: lost");
    start_arrival();
    update_irq();
}

void Uart::receive(const std::string& bytes) {
    for (char c : bytes) take(uint8_t(c));
    update_irq();
}

}  // namespace trelvan::sim
