// GPIO ports (GPIOA, GPIOC and GPIOF of the device header), 16 pins
// each. Pin levels are observable and can be driven from outside (a test or
// the CLI pressing the board's button); level changes reach the EXTI model
// and the board's pin listeners (a reset's changes included).
//
// Register table (the board's choice; see docs/hardware-model.md):
//   0x00 MD    2 bits per pin: 0 input, 1 output, 2 alternate function, 3 analog
//   0x04 OTYP  1 bit per pin: 1 open drain
//   0x08 PUPD  2 bits per pin: 0 none, 1 pull-up, 2 pull-down
//   0x0C IDATA read-only pin levels
//   0x10 ODATA output latch
//   0x14 BSC   write-only: bits 15:0 set ODATA bits, bits 31:16 clear them
//              (set wins); reads 0
//   0x18 AF0, 0x1C AF1   alternate function, 4 bits per pin (pins 0-7, 8-15)
//   0x20 DS0, 0x24 DS1   drive strength, 4 bits per pin (pins 0-7, 8-15)
//   0x28 SMIT, 0x2C LOCK, 0x30 AIEN   read as written
// Every access needs the port's AHBENR clock (bit 10 + port index); writes
// to the configuration registers (all but ODATA and BSC) also need APB2ENR
// bit 4. Accesses without their clock, and byte, halfword or unaligned
// accesses, are ignored (reads give 0) and flagged.
//
// Pin level: an output pin shows ODATA (an open-drain output only pulls low;
// released, it behaves as an input); any other pin shows what drives it from
// outside, else its pull (pull-up high, pull-down or none low). Analog pins
// read 0 in IDATA.
#pragma once

#include <array>
#include <cstdint>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

struct GpioState {
    std::array<uint32_t, 13> regs{};
    uint16_t levels = 0;
    uint16_t ext_driven = 0, ext_high = 0;  // the outside world: survives a reset
};

class Gpio : public RegisterModel<Gpio, GpioState> {
public:
    static constexpr uint32_t kMd = 0x00, kOtyp = 0x04, kPupd = 0x08, kIdata = 0x0C, kOdata = 0x10, kBsc = 0x14;
    static constexpr uint32_t kAf0 = 0x18, kAf1 = 0x1C, kDs0 = 0x20, kDs1 = 0x24, kSmit = 0x28, kLock = 0x2C;
    static constexpr uint32_t kAien = 0x30, kSize = 0x34;
    static constexpr unsigned kPins = 16;

    // index: distance from GPIOA in 0x400 steps (0 A, 2 C, 5 F).
    Gpio(Board& board, std::string name, unsigned index);
    void reset() override;

    unsigned index() const { return index_; }
    char port() const { return char('A' + index_); }
    bool level(unsigned pin) const { return (s_.levels >> pin) & 1u; }
    uint16_t levels() const { return s_.levels; }
    // Something outside the chip drives the pin high or low, until released.
    // Survives a chip reset, as the outside world does.
    void drive(unsigned pin, bool high);
    void release(unsigned pin);

private:
    static const Register<Gpio> kRegisters[];
    const char* refuses(const Register<Gpio>& r, bool write) const override;
    uint32_t read_levels(uint32_t&);
    void write_config(uint32_t& v, uint32_t value);
    void write_odata(uint32_t& v, uint32_t value);
    void write_bsc(uint32_t& v, uint32_t value);
    uint16_t compute_levels() const;
    void update_levels();

    unsigned index_;
};

// The board's push-button: GPIOC pin 13, pulled up on the board, pressed = low.
void press_button(Board& board);
void release_button(Board& board);

}  // namespace trelvan::sim
