/*
 * Translates between pin ids and text through one constant table. Printing looks a pin up by id
 * and adds its board name to the label; parsing tries the board names first, then reads a port
 * letter and a number. Only ports A, C and F parse, while a label is built for whatever id is
 * given.
 */
#include "pins.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace trelvan::sim {

namespace {

struct NamedPin {
    PinId id;
    const char* name;
};

constexpr NamedPin kNamed[] = {
    {{'F', 3}, "LED"},       {{'C', 13}, "BUTTON"},   {{'A', 8}, "MCO"},
    {{'A', 2}, "UART2_TX"},  {{'A', 3}, "UART2_RX"},  {{'A', 0}, "UART2_RTS"},  {{'A', 1}, "UART2_CTS"},
    {{'A', 9}, "UART1_TX"},  {{'A', 10}, "UART1_RX"}, {{'A', 11}, "UART1_RTS"}, {{'A', 12}, "UART1_CTS"},
};

constexpr char kPorts[] = {'A', 'C', 'F'};

bool same_text(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string pin_label(PinId id) { return std::string("P") + id.port + std::to_string(id.pin); }

std::string_view pin_function(PinId id) {
    for (const auto& n : kNamed)
        if (n.id == id) return n.name;
    return {};
}

std::string pin_name(PinId id) {
    std::string s = pin_label(id);
    std::string_view f = pin_function(id);
    if (!f.empty()) s.append(" (").append(f).append(")");
    return s;
}

std::optional<PinId> parse_pin(std::string_view text) {
    for (const auto& n : kNamed)
        if (same_text(text, n.name)) return n.id;
    // The P is optional, and no port here is called P, so dropping it is unambiguous: "PF3" and
    // "F3" both leave "F3".
    if (!text.empty() && (text[0] == 'P' || text[0] == 'p')) text.remove_prefix(1);
    if (text.size() < 2) return std::nullopt;
    char port = char(std::toupper(static_cast<unsigned char>(text[0])));
    if (std::find(std::begin(kPorts), std::end(kPorts), port) == std::end(kPorts)) return std::nullopt;
    unsigned pin = 0;
    auto digits = text.substr(1);
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pin);
    // Everything after the port must be the number: "F3x" stops early and "F16" is past 15, so
    // both give nullopt.
    if (err != std::errc() || end != digits.data() + digits.size() || pin > 15) return std::nullopt;
    return PinId{port, pin};
}

PinId uart_pin(int n, bool tx) {
    // Whatever is not 1 gets UART2's pins, so n must be 1 or 2.
    if (n == 1) return {'A', tx ? 9u : 10u};
    return {'A', tx ? 2u : 3u};
}

}  // namespace trelvan::sim
