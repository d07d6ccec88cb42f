// Nested vectored interrupt controller (0xE000E100) and the exception state of
// the core: enable, pending, active and priority of every exception.
#pragma once

#include <array>
#include <cstdint>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

class Nvic : public Peripheral {
public:
    static constexpr int kIrqCount = 56;
    static constexpr int kExceptions = 16 + kIrqCount;
    static constexpr int kNoException = 0;

    explicit Nvic(Board& board);
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // ---- Exception state, used by the core and the SCB ----
    void set_pending(int exc);
    void clear_pending(int exc);
    bool pending(int exc) const { return pending_[exc]; }
    bool active(int exc) const { return active_[exc]; }
    bool enabled(int exc) const;
    void set_active(int exc, bool on) { active_[exc] = on; }
    // Priority of an exception (negative for reset, NMI and HardFault).
    int priority(int exc) const;
    void set_system_priority(int exc, uint8_t byte) { prio_[exc] = byte & 0xF0; }
    uint8_t priority_byte(int exc) const { return prio_[exc]; }
    // Lowest priority value among active exceptions (256 when none), boosted
    // to 0 by PRIMASK.
    int execution_priority(bool primask) const;
    // The pending, enabled exception that would be taken next, or 0.
    int highest_pending() const;
    // Raise a device interrupt line (edge: sets pending).
    void raise_irq(int irqn) { set_pending(16 + irqn); }

private:
    std::array<bool, kExceptions> enabled_{};
    std::array<bool, kExceptions> pending_{};
    std::array<bool, kExceptions> active_{};
    std::array<uint8_t, kExceptions> prio_{};
    std::array<uint32_t, 16> itns_{};
};

// SysTick timer of the core (0xE000E010), counting core cycles.
class SysTickTimer : public Peripheral {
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
    uint32_t ctrl_ = 0, load_ = 0;
    uint64_t start_ = 0;       // cycle at which the counter was last loaded
    uint32_t start_value_ = 0; // value it was loaded with
    bool countflag_ = false;
    uint64_t generation_ = 0;  // invalidates scheduled wraps
};

// System control block (0xE000ED00): VTOR, CCR, system handler priorities and
// control, fault status, cache identification and maintenance, CPACR.
class Scb : public Peripheral {
public:
    explicit Scb(Board& board);
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    uint32_t vtor() const { return vtor_; }
    uint32_t ccr() const { return ccr_; }
    bool fault_enabled(int exc) const;
    void record_fault(uint32_t cfsr_bits, uint32_t bfar, uint32_t hfsr_bits);
    // Cache geometry reported in CCSIDR for the level-1 data cache.
    void set_cache_geometry(uint32_t num_sets_minus_1, uint32_t assoc_minus_1);

private:
    uint32_t vtor_ = 0, ccr_ = 0, aircr_ = 0, scr_ = 0, shcsr_ = 0;
    uint32_t cfsr_ = 0, hfsr_ = 0, bfar_ = 0, mmfar_ = 0;
    uint32_t csselr_ = 0, cpacr_ = 0, nsacr_ = 0;
    uint32_t num_sets_ = 127, assoc_ = 3;
};

}  // namespace trelvan::sim
