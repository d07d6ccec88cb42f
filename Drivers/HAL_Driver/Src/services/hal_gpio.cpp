// GPIO service: pin configuration, levels and the EXTI routing of a pin.
#include "hal_gpio.h"

#include "hal_exti.h"
#include "hal_reg.h"
#include "trelvan.h"

namespace {

constexpr uint32_t kModeFunction = 0x3u;
constexpr uint32_t kModeOpenDrain = 0x10u;
constexpr uint32_t kModeExti = 0x10000000u;
constexpr uint32_t kModeExtiIt = 0x00010000u, kModeExtiEvt = 0x00020000u;
constexpr uint32_t kModeExtiRising = 0x00100000u, kModeExtiFalling = 0x00200000u;
constexpr uint32_t kModeKnown = kModeFunction | kModeOpenDrain | kModeExti | kModeExtiIt | kModeExtiEvt |
                                kModeExtiRising | kModeExtiFalling;
constexpr uint32_t kMdInput = 0;

bool is_port(const GPIO_TypeDef *port) { return port == GPIOA || port == GPIOC || port == GPIOF; }

uint32_t port_index(const GPIO_TypeDef *port) { return ((uint32_t)port - GPIOA_BASE) / GPIO_PORT_STRIDE; }

// The same per-pin value repeated in a register with `width` bits per pin,
// for the pins of `pins` that the register covers (first pin `first`).
struct Field {
    uint32_t mask = 0;
    uint32_t value = 0;
};

Field spread(uint32_t pins, unsigned width, uint32_t value, unsigned first = 0, unsigned count = 16)
{
    Field f;
    for (unsigned pin = first; pin < first + count; ++pin) {
        if (pins & (1u << pin)) {
            unsigned pos = (pin - first) * width;
            f.mask |= ((1u << width) - 1) << pos;
            f.value |= value << pos;
        }
    }
    return f;
}

void write_field(volatile uint32_t *reg, const Field &f)
{
    if (f.mask != 0) {
        *reg = (*reg & ~f.mask) | f.value;
    }
}

// Routes the pins to their EXTI lines with the edges and masks of `mode`;
// mode 0 detaches the lines that this port drives.
void route_exti(uint32_t index, uint32_t pins, uint32_t mode)
{
    uint32_t lines = pins & 0xFFFFu;
    if (mode == 0) {
        uint32_t owned = 0;
        for (unsigned line = 0; line < 16; ++line) {
            volatile uint32_t &psel = line < 8 ? EXTI->PSEL0 : EXTI->PSEL1;
            if ((lines & (1u << line)) && ((psel >> ((line % 8) * 4)) & 0xF) == index) {
                owned |= 1u << line;
            }
        }
        lines = owned;
        if (lines == 0) {
            return;
        }
    } else {
        write_field(&EXTI->PSEL0, spread(lines, 4, index, 0, 8));
        write_field(&EXTI->PSEL1, spread(lines, 4, index, 8, 8));
    }
    auto apply = [lines](volatile uint32_t *reg, bool on) {
        if (on) {
            hal_set_bits(reg, lines);
        } else {
            hal_clear_bits(reg, lines);
        }
    };
    apply(&EXTI->RTSR, mode & kModeExtiRising);
    apply(&EXTI->FTSR, mode & kModeExtiFalling);
    apply(&EXTI->EMR, mode & kModeExtiEvt);
    apply(&EXTI->IMR, mode & kModeExtiIt);
}

}  // namespace

extern "C" {

HAL_ResultTypeDef HAL_GPIO_Init(GPIO_TypeDef *port, const GPIO_InitTypeDef *init)
{
    if (!is_port(port) || init == nullptr || (init->Pin & ~0xFFFFu) != 0 || (init->Mode & ~kModeKnown) != 0 ||
        init->Pull > 2 || init->Drive > 3 || init->Alternate > 15) {
        return HAL_ERROR;
    }
    const uint32_t pins = init->Pin;
    const uint32_t mode = init->Mode;
    const bool exti = mode & kModeExti;
    if (exti && (mode & kModeFunction) != kMdInput) {
        return HAL_ERROR;  // an EXTI line follows an input pin
    }
    // Everything around the pin first, its function last, so that a pin
    // never drives with a half-made configuration.
    write_field(&port->AF0, spread(pins, 4, init->Alternate, 0, 8));
    write_field(&port->AF1, spread(pins, 4, init->Alternate, 8, 8));
    write_field(&port->DS0, spread(pins, 4, init->Drive, 0, 8));
    write_field(&port->DS1, spread(pins, 4, init->Drive, 8, 8));
    write_field(&port->PUPD, spread(pins, 2, init->Pull));
    write_field(&port->OTYP, spread(pins, 1, (mode & kModeOpenDrain) ? 1 : 0));
    write_field(&port->SMIT, spread(pins, 1, (mode & kModeFunction) == kMdInput ? 1 : 0));
    write_field(&port->MD, spread(pins, 2, mode & kModeFunction));
    if (exti) {
        route_exti(port_index(port), pins, mode & ~kModeExti);
    }
    return HAL_OK;
}

void HAL_GPIO_DeInit(GPIO_TypeDef *port, uint32_t pins)
{
    if (!is_port(port)) {
        return;
    }
    pins &= 0xFFFFu;
    route_exti(port_index(port), pins, 0);
    write_field(&port->MD, spread(pins, 2, kMdInput));
    write_field(&port->SMIT, spread(pins, 1, 0));
    write_field(&port->OTYP, spread(pins, 1, 0));
    write_field(&port->PUPD, spread(pins, 2, 0));
    write_field(&port->DS0, spread(pins, 4, 0, 0, 8));
    write_field(&port->DS1, spread(pins, 4, 0, 8, 8));
    write_field(&port->AF0, spread(pins, 4, 0, 0, 8));
    write_field(&port->AF1, spread(pins, 4, 0, 8, 8));
}

void HAL_GPIO_WritePin(GPIO_TypeDef *port, uint32_t pins, GPIO_PinState state)
{
    port->BSC = state == GPIO_PIN_RESET ? (pins & 0xFFFFu) << 16 : pins & 0xFFFFu;
}

void HAL_GPIO_TogglePin(GPIO_TypeDef *port, uint32_t pins)
{
    // One store sets the low pins and clears the high ones.
    uint32_t out = port->ODATA;
    pins &= 0xFFFFu;
    port->BSC = ((out & pins) << 16) | (~out & pins);
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *port, uint32_t pins)
{
    return (port->IDATA & pins) != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

}  // extern "C"
