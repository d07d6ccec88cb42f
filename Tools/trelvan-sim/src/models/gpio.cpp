#include "gpio.h"

#include "exti.h"
#include "rcc.h"
#include "trelvan/sim/board.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kGpioBase = 0x48000000, kPortStride = 0x400;
constexpr uint32_t kApb2GpioConfig = 1u << 4;
constexpr unsigned kMdInput = 0, kMdOutput = 1, kMdAnalog = 3;
constexpr unsigned kPullUp = 1;
constexpr unsigned kButtonPin = 13;

uint32_t two_bits(uint32_t reg, unsigned pin) { return (reg >> (2 * pin)) & 3u; }
}  // namespace

Gpio::Gpio(Board& board, std::string name, unsigned index)
    : Peripheral(board, std::move(name), kGpioBase + index * kPortStride, kSize), index_(index) {
    reset();
}

void Gpio::reset() {
    regs_.fill(0);
    levels_ = compute_levels();
}

bool Gpio::clocked(bool config) const {
    const Rcc& rcc = rcc_of(board_);
    if (!rcc.ahb_clock(1u << (10 + index_))) return false;
    return !config || (rcc.reg(Rcc::kApb2Enr) & kApb2GpioConfig);
}

uint16_t Gpio::compute_levels() const {
    uint16_t out = 0;
    for (unsigned pin = 0; pin < kPins; ++pin) {
        uint32_t md = two_bits(regs_[kMd / 4], pin);
        bool odata = (regs_[kOdata / 4] >> pin) & 1u;
        bool open_drain = (regs_[kOtyp / 4] >> pin) & 1u;
        bool high;
        if (md == kMdOutput && !(open_drain && odata)) {
            high = odata;
        } else if (ext_driven_ & (1u << pin)) {
            high = (ext_high_ >> pin) & 1u;
        } else {
            high = two_bits(regs_[kPupd / 4], pin) == kPullUp;
        }
        if (md == kMdAnalog) high = false;
        if (high) out |= uint16_t(1u << pin);
    }
    return out;
}

// Recomputes the pin levels and hands every edge to the EXTI lines.
void Gpio::update_levels() {
    uint16_t now = compute_levels();
    uint16_t changed = now ^ levels_;
    levels_ = now;
    if (!changed) return;
    Exti* exti = board_.find<Exti>();
    if (!exti) return;
    for (unsigned pin = 0; pin < kPins; ++pin)
        if (changed & (1u << pin)) exti->pin_changed(index_, pin, (now >> pin) & 1u);
}

uint32_t Gpio::read(uint32_t offset, unsigned size) {
    if (offset >= kSize || size != 4 || offset % 4) {
        flag("unmodelled offset or sub-word read");
        return 0;
    }
    if (!clocked(false)) {
        flag("read while the port clock is off");
        return 0;
    }
    switch (offset) {
        case kIdata: return levels_;
        case kBsc: return 0;  // write-only
        default: return regs_[offset / 4];
    }
}

void Gpio::write(uint32_t offset, unsigned size, uint32_t value) {
    if (offset >= kSize || size != 4 || offset % 4) {
        flag("unmodelled offset or sub-word write");
        return;
    }
    bool config = offset != kOdata && offset != kBsc;
    if (!clocked(config)) {
        flag(config ? "configuration write without the port clock and APB2ENR bit 4: ignored"
                    : "write while the port clock is off: ignored");
        return;
    }
    switch (offset) {
        case kIdata: flag("write to read-only IDATA"); return;
        case kBsc: {
            uint32_t odata = regs_[kOdata / 4];
            odata &= ~(value >> 16);
            odata |= value & 0xFFFFu;
            regs_[kOdata / 4] = odata & 0xFFFFu;
            break;
        }
        case kOdata: regs_[kOdata / 4] = value & 0xFFFFu; break;
        default: regs_[offset / 4] = value;
    }
    update_levels();
}

void Gpio::drive(unsigned pin, bool high) {
    ext_driven_ |= uint16_t(1u << pin);
    if (high) ext_high_ |= uint16_t(1u << pin);
    else ext_high_ &= uint16_t(~(1u << pin));
    update_levels();
}

void Gpio::release(unsigned pin) {
    ext_driven_ &= uint16_t(~(1u << pin));
    update_levels();
}

namespace {
Gpio& button_port(Board& board) {
    auto* port = dynamic_cast<Gpio*>(board.find("GPIOC"));
    if (!port) throw SimError("the board has no GPIOC model");
    return *port;
}
}  // namespace

void press_button(Board& board) { button_port(board).drive(kButtonPin, false); }
void release_button(Board& board) { button_port(board).release(kButtonPin); }

}  // namespace trelvan::sim
