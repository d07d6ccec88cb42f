// Nested vectored interrupt controller (0xE000E100) and the exception state of
// the core: enable, pending, active and priority of every exception.
#pragma once

#include <array>
#include <cstdint>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

inline constexpr int kNvicIrqCount = 56;

struct NvicState {
    std::array<bool, 16 + kNvicIrqCount> enabled{};
    std::array<bool, 16 + kNvicIrqCount> pending{};
    std::array<bool, 16 + kNvicIrqCount> active{};
    std::array<uint8_t, 16 + kNvicIrqCount> prio{};
    std::array<uint32_t, 16> itns{};
};

class Nvic : public Model<NvicState> {
public:
    static constexpr int kIrqCount = kNvicIrqCount;
    static constexpr int kExceptions = 16 + kIrqCount;
    static constexpr int kNoException = 0;

    explicit Nvic(Board& board);
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // ---- Exception state, used by the core and the SCB ----
    void set_pending(int exc);
    void clear_pending(int exc);
    bool pending(int exc) const { return s_.pending[exc]; }
    bool active(int exc) const { return s_.active[exc]; }
    bool enabled(int exc) const;
    void set_active(int exc, bool on) { s_.active[exc] = on; }
    // Priority of an exception (negative for reset, NMI and HardFault).
    int priority(int exc) const;
    void set_system_priority(int exc, uint8_t byte) { s_.prio[exc] = byte & 0xF0; }
    uint8_t priority_byte(int exc) const { return s_.prio[exc]; }
    // Lowest priority value among active exceptions (256 when none), boosted
    // to 0 by PRIMASK.
    int execution_priority(bool primask) const;
    // The pending, enabled exception that would be taken next, or 0.
    int highest_pending() const;
    // Raise a device interrupt line (edge: sets pending).
    void raise_irq(int irqn) { set_pending(16 + irqn); }

};

struct SysTickState {
    uint32_t ctrl = 0, load = 0;
    uint64_t start = 0;       // cycle at which the counter was last loaded
    uint32_t start_value = 0; // value it was loaded with
    bool countflag = false;
    uint64_t generation = 0;  // invalidates scheduled wraps
};

// SysTick timer of the core (0xE000E010), counting core cycles.
class SysTickTimer : public Model<SysTickState> {
public:
    explicit SysTickTimer(Board& board);
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // The core clock changed; the counter keeps counting cycles.
    uint32_t current() const;

private:
    void arm();
    void wrap(uint64_t at);
};

struct ScbState {
    uint32_t vtor = 0, ccr = 0, aircr = 0, scr = 0, shcsr = 0;
    uint32_t cfsr = 0, hfsr = 0, bfar = 0, mmfar = 0;
    uint32_t csselr = 0, cpacr = 0, nsacr = 0;
    uint32_t num_sets = 127, assoc = 3;
};

// System control block (0xE000ED00): VTOR, CCR, system handler priorities and
// control, fault status, cache identification and maintenance, CPACR.
class Scb : public Model<ScbState> {
public:
    explicit Scb(Board& board);
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    uint32_t vtor() const { return s_.vtor; }
    uint32_t ccr() const { return s_.ccr; }
    bool fault_enabled(int exc) const;
    void record_fault(uint32_t cfsr_bits, uint32_t bfar, uint32_t hfsr_bits);
    // Cache geometry reported in CCSIDR for the level-1 data cache.
    void set_cache_geometry(uint32_t num_sets_minus_1, uint32_t assoc_minus_1);
};

}  // namespace trelvan::sim
