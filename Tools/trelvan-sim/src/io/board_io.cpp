// The board's I/O: UART input and output, pin changes, console matches.
#include "trelvan/sim/board.h"

#include "gpio.h"
#include "uart.h"

namespace trelvan::sim {

Uart* Board::uart(int n) {
    if (n != 1 && n != 2) return nullptr;
    // The cast gives nullptr both when the lookup finds nothing and when the block found is not a
    // Uart, so callers test one result.
    return dynamic_cast<Uart*>(find(n == 1 ? "UART1" : "UART2"));
}

Gpio* Board::gpio(char port) {
    if (port != 'A' && port != 'C' && port != 'F') return nullptr;
    return dynamic_cast<Gpio*>(find(std::string("GPIO") + port));
}

void Board::uart_input(int n, std::string_view bytes) {
    Uart* u = uart(n);
    if (!u) throw SimError("no UART" + std::to_string(n) + " on the board");
    u->queue_input(bytes);
}

void Board::add_uart_listener(std::function<void(int, uint8_t)> listener) {
    // Listeners run in the order they were added; what one captures must stay valid for as long as
    // the board can call it.
    uart_listeners_.push_back(std::move(listener));
}

void Board::add_pin_listener(std::function<void(const PinEvent&)> listener) {
    pin_listeners_.push_back(std::move(listener));
}

void Board::uart_transmitted(int n, uint8_t byte) {
    // UART2 feeds the console, and does so before the listeners run, so they see a byte the
    // console already has.
    if (n == 2) console_put(char(byte));
    for (auto& l : uart_listeners_) l(n, byte);
}

void Board::pin_changed(char port, unsigned pin, bool level) {
    // The event is built once, so all listeners get the same cycle stamp.
    PinEvent e{port, uint8_t(pin), level, cycles()};
    for (auto& l : pin_listeners_) l(e);
}

void Board::stop_on_console_match(std::regex re) { stop_on_console_match(std::move(re), console_length()); }

void Board::stop_on_console_match(std::regex re, uint64_t from) {
    stop_regex_ = std::move(re);
    regex_from_ = from;
    regex_scanned_ = UINT64_MAX;  // searched at the next boundary, even with no new text
    deadline_ = 0;
}

}  // namespace trelvan::sim
