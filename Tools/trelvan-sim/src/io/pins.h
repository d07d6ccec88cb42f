// Names of the board's pins, for logs, waveforms and the command line: one
// table of the pins the core board wires (LED, button, clock output, the UART
// lines); every other pin is named by its port and number alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelvan::sim {

struct PinId {
    char port;     // 'A', 'C', 'F'
    unsigned pin;  // 0..15
    bool operator==(const PinId&) const = default;
};

// "PF3", "PC13".
std::string pin_label(PinId id);
// The board's name of the pin ("LED", "UART2_TX"), or "" when it has none.
std::string_view pin_function(PinId id);
// "PF3 (LED)", "PB5" style: the label and, when it has one, the name.
std::string pin_name(PinId id);
// "PF3", "pf3", "LED" or "F3": the pin, or nullopt when there is no such pin
// on the board's ports.
std::optional<PinId> parse_pin(std::string_view text);

// The UART lines: the pin that carries UART n's TX (or RX) line.
PinId uart_pin(int n, bool tx);

}  // namespace trelvan::sim
