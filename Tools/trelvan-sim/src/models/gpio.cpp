/*
 * Turns one port's registers and whatever drives its pins from outside into sixteen pin levels.
 * Register writes, drive and release end in update_levels, which recomputes the levels through
 * compute_levels, stores them and reports each difference to the board's listeners and the EXTI
 * model. IDATA reads return the stored levels, so new code that changes an input of compute_levels
 * must also call update_levels, or reads go stale and the edge is lost. A reset does its own
 * comparison and tells the listeners, not EXTI.
 */
#include "gpio.h"

#include <cstddef>

#include "exti.h"
#include "rcc.h"
#include "trelvan.h"
#include "trelvan/sim/board.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kApb2GpioConfig = 1u << 4;
constexpr unsigned kMdInput = 0, kMdOutput = 1, kMdAnalog = 3;
constexpr unsigned kPullUp = 1;
constexpr unsigned kButtonPin = 13;

// Pin 13, for example, has its field in bits 27:26.
uint32_t two_bits(uint32_t reg, unsigned pin) { return (reg >> (2 * pin)) & 3u; }
}  // namespace

// Every write may change a pin level.
const Register<Gpio> Gpio::kRegisters[] = {
    {.offset = kMd, .name = "MD", .write = &Gpio::write_config},
    {.offset = kOtyp, .name = "OTYP", .write = &Gpio::write_config},
    {.offset = kPupd, .name = "PUPD", .write = &Gpio::write_config},
    {.offset = kIdata, .name = "IDATA", .access = RegAccess::ReadOnly, .read = &Gpio::read_levels},
    {.offset = kOdata, .name = "ODATA", .write = &Gpio::write_odata},
    {.offset = kBsc, .name = "BSC", .access = RegAccess::WriteOnly, .write = &Gpio::write_bsc},
    {.offset = kAf0, .name = "AF0", .write = &Gpio::write_config},
    {.offset = kAf1, .name = "AF1", .write = &Gpio::write_config},
    {.offset = kDs0, .name = "DS0", .write = &Gpio::write_config},
    {.offset = kDs1, .name = "DS1", .write = &Gpio::write_config},
    {.offset = kSmit, .name = "SMIT", .write = &Gpio::write_config},
    {.offset = kLock, .name = "LOCK", .write = &Gpio::write_config},
    {.offset = kAien, .name = "AIEN", .write = &Gpio::write_config},
};
static_assert(Gpio::kIdata == offsetof(GPIO_TypeDef, IDATA) && Gpio::kBsc == offsetof(GPIO_TypeDef, BSC) &&
              Gpio::kSize == sizeof(GPIO_TypeDef));

// The index gives the base address, the port letter and the number passed to EXTI: index 2 lies
// two strides above GPIOA and is port 'C'.
Gpio::Gpio(Board& board, std::string name, unsigned index)
    : RegisterModel(board, std::move(name), GPIOA_BASE + index * GPIO_PORT_STRIDE, kSize, kRegisters),
      index_(index) {
    reset();
}

void Gpio::reset() {
    // Taken before the base reset and put back after it: the outside drive must persist, and the
    // old levels are what the new ones are compared with to find the pins that changed.
    GpioState outside = s_;
    RegisterModel::reset();
    s_.ext_driven = outside.ext_driven;
    s_.ext_high = outside.ext_high;
    s_.levels = outside.levels;
    uint16_t now = compute_levels();
    uint16_t changed = now ^ s_.levels;
    s_.levels = now;
    for (unsigned pin = 0; pin < kPins; ++pin)
        if (changed & (1u << pin)) board_.pin_changed(port(), pin, (now >> pin) & 1u);
}

// Every access needs the port clock; configuration writes also APB2ENR bit 4.
const char* Gpio::refuses(const Register<Gpio>& r, bool write) const {
    const Rcc& rcc = rcc_of(board_);
    if (!rcc.ahb_clock(RCC_AHBENR_GPIO(base()))) return "the port clock is off";
    // ODATA and BSC stay writable without the configuration clock; reads of any register need the
    // port clock alone.
    bool config = r.offset != kOdata && r.offset != kBsc;
    if (write && config && !(rcc.reg(Rcc::kApb2Enr) & kApb2GpioConfig))
        return "the configuration clock is off (APB2ENR bit 4)";
    return nullptr;
}

uint32_t Gpio::read_levels(uint32_t&) { return s_.levels; }

void Gpio::write_config(uint32_t& v, uint32_t value) {
    v = value;
    update_levels();
}

void Gpio::write_odata(uint32_t& v, uint32_t value) { write_config(v, value & 0xFFFFu); }

// Bits 15:0 set ODATA bits, bits 31:16 clear them; set wins.
void Gpio::write_bsc(uint32_t&, uint32_t value) {
    // BSC stores nothing of its own and edits the ODATA latch. With ODATA 0x0003, writing
    // 0x00020001 leaves 0x0001; writing 0x00010001 leaves bit 0 set, because the OR comes after
    // the clear.
    uint32_t& odata = stored(kOdata);
    odata = ((odata & ~(value >> 16)) | (value & 0xFFFFu)) & 0xFFFFu;
    update_levels();
}

uint16_t Gpio::compute_levels() const {
    uint16_t out = 0;
    for (unsigned pin = 0; pin < kPins; ++pin) {
        uint32_t md = two_bits(reg(kMd), pin);
        bool odata = (reg(kOdata) >> pin) & 1u;
        bool open_drain = (reg(kOtyp) >> pin) & 1u;
        bool high;
        // An open-drain output with ODATA 1 lets go of the pin, so it falls through to the outside
        // drive and then the pull. Other outputs ignore the outside drive.
        if (md == kMdOutput && !(open_drain && odata)) {
            high = odata;
        } else if (s_.ext_driven & (1u << pin)) {
            high = (s_.ext_high >> pin) & 1u;
        } else {
            high = two_bits(reg(kPupd), pin) == kPullUp;
        }
        // Applied last, so it overrides an outside high too; switching a high pin to analog
        // therefore counts as a falling edge.
        if (md == kMdAnalog) high = false;
        if (high) out |= uint16_t(1u << pin);
    }
    return out;
}

// Recomputes the pin levels and hands every edge to the EXTI lines.
void Gpio::update_levels() {
    uint16_t now = compute_levels();
    uint16_t changed = now ^ s_.levels;
    // Stored before anyone is told, so a listener that calls level() sees the new value.
    s_.levels = now;
    if (!changed) return;
    Exti* exti = board_.find<Exti>();
    for (unsigned pin = 0; pin < kPins; ++pin) {
        if (!(changed & (1u << pin))) continue;
        bool high = (now >> pin) & 1u;
        board_.pin_changed(port(), pin, high);
        if (exti) exti->pin_changed(index_, pin, high);
    }
}

void Gpio::drive(unsigned pin, bool high) {
    s_.ext_driven |= uint16_t(1u << pin);
    // The pin must be 0 to 15. release leaves this bit as it is, since it counts only while
    // ext_driven is set and the next drive rewrites it.
    if (high) s_.ext_high |= uint16_t(1u << pin);
    else s_.ext_high &= uint16_t(~(1u << pin));
    update_levels();
}

void Gpio::release(unsigned pin) {
    s_.ext_driven &= uint16_t(~(1u << pin));
    update_levels();
}

namespace {
Gpio& button_port(Board& board) {
    // Looked up by name because several ports share the type; a missing or different model gives
    // null and ends in the SimError.
    auto* port = dynamic_cast<Gpio*>(board.find("GPIOC"));
    if (!port) throw SimError("the board has no GPIOC model");
    return *port;
}
}  // namespace

void press_button(Board& board) { button_port(board).drive(kButtonPin, false); }
void release_button(Board& board) { button_port(board).release(kButtonPin); }

}  // namespace trelvan::sim
