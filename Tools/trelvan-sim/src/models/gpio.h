// GPIO ports (GPIOA 0x48000000, GPIOC 0x48000800, GPIOF 0x48001400), 16 pins
// each. Pin levels are observable and can be driven from outside (a test or
// the CLI pressing the board's button); level changes reach the EXTI model.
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

class Gpio : public Peripheral {
public:
    static constexpr uint32_t kMd = 0x00, kOtyp = 0x04, kPupd = 0x08, kIdata = 0x0C, kOdata = 0x10, kBsc = 0x14;
    static constexpr uint32_t kAf0 = 0x18, kAf1 = 0x1C, kDs0 = 0x20, kDs1 = 0x24, kSmit = 0x28, kLock = 0x2C;
    static constexpr uint32_t kAien = 0x30, kSize = 0x34;
    static constexpr unsigned kPins = 16;

    // index: distance from GPIOA in 0x400 steps (0 A, 2 C, 5 F).
    Gpio(Board& board, std::string name, unsigned index);
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    unsigned index() const { return index_; }
    uint32_t reg(uint32_t offset) const { return regs_[offset / 4]; }
    bool level(unsigned pin) const { return (levels_ >> pin) & 1u; }
    uint16_t levels() const { return levels_; }
    // Something outside the chip drives the pin high or low, until released.
    // Survives a chip reset, as the outside world does.
    void drive(unsigned pin, bool high);
    void release(unsigned pin);

private:
    bool clocked(bool config) const;
    uint16_t compute_levels() const;
    void update_levels();

    std::array<uint32_t, kSize / 4> regs_{};
    unsigned index_;
    uint16_t levels_ = 0;
    uint16_t ext_driven_ = 0, ext_high_ = 0;
};

// The board's push-button: GPIOC pin 13, pulled up on the board, pressed = low.
void press_button(Board& board);
void release_button(Board& board);

}  // namespace trelvan::sim
