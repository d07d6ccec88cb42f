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
    std::array<bool, 16 + kNvicIrqCount> line{};  // level of each device interrupt line
    std::array<uint32_t, 16> itns{};
    uint32_t prigroup = 0;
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
    // An exception number the NVIC holds state for (1 to kExceptions - 1).
    static constexpr bool valid(int exc) { return exc > 0 && exc < kExceptions; }
    void set_pending(int exc);
    // Clears the pending bit; a device line still held high pends again at
    // once unless its interrupt is active.
    void clear_pending(int exc);
    bool pending(int exc) const { return s_.pending[exc]; }
    bool active(int exc) const { return s_.active[exc]; }
    // Device interrupts by ISER; MemManage, BusFault and UsageFault by the
    // SHCSR enables; the other system exceptions always.
    bool enabled(int exc) const;
    void set_enabled(int exc, bool on);
    // Deactivation (exception return) pends a device interrupt again while
    // its line is still high.
    void set_active(int exc, bool on);
    // Priority of an exception (negative for reset, NMI and HardFault).
    int priority(int exc) const;
    // The part of a priority that decides preemption: AIRCR.PRIGROUP splits
    // the priority byte into group priority and subpriority.
    int group_priority(int priority) const;
    void set_prigroup(uint32_t prigroup) { s_.prigroup = prigroup & 7; }
    uint32_t prigroup() const { return s_.prigroup; }
    void set_system_priority(int exc, uint8_t byte) { s_.prio[exc] = byte & 0xF0; }
    uint8_t priority_byte(int exc) const { return s_.prio[exc]; }
    // The masks of the core that boost the execution priority.
    struct Masks {
        bool primask = false;
        uint8_t basepri = 0;
        bool faultmask = false;
    };
    // Group priority of the most urgent active exception (256 when none),
    // boosted by BASEPRI to its group priority, by PRIMASK to 0 and by
    // FAULTMASK to -1.
    int execution_priority(Masks masks) const;
    // Whether exception `exc` (pending or about to be) would preempt now.
    bool can_preempt(int exc, Masks masks) const { return group_priority(priority(exc)) < execution_priority(masks); }
    // The pending, enabled exception that would be taken next, or 0: the
    // lowest priority value, then the lowest exception number.
    int highest_pending() const;
    // Device interrupt lines, irqn 0 to kIrqCount - 1 (others are ignored).
    // A pulse: sets pending once (a model whose chip block pulses its line,
    // or keeps its own pending latch as EXTI does).
    void raise_irq(int irqn);
    // A level-sensitive line: while high and its interrupt not active, the
    // interrupt is pending; clearing the pending bit (ICPR) while the line is
    // high has no lasting effect, and an exception return from it while the
    // line is still high pends it again. Low: the pending bit stays as it is
    // (latched) until it is taken or cleared.
    void set_line(int irqn, bool level);
    bool line(int irqn) const { return irqn >= 0 && irqn < kIrqCount && s_.line[16 + irqn]; }
};

struct SysTickState {
    uint32_t ctrl = 0, load = 0;
    uint64_t start = 0;        // cycle at which the counter held start_value
    uint32_t start_value = 0;  // (disabled: the value it stopped at)
    bool countflag = false;
    bool armed = false;        // a board timer marks where it reaches 0
    uint64_t timer = 0;        // that timer's id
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
    void start_segment(uint64_t at, uint32_t value);
    void reach_zero(uint64_t at);
};

struct ScbState {
    uint32_t vtor = 0, ccr = 0, scr = 0;
    uint32_t demcr = 0, dcrdr = 0;
    uint32_t cfsr = 0, hfsr = 0, bfar = 0, mmfar = 0;
    uint32_t fpccr = 0, fpcar = 0, fpdscr = 0;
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
    bool unaligned_trap() const { return s_.ccr & (1u << 3); }
    bool div0_trap() const { return s_.ccr & (1u << 4); }
    // CPACR CP10 (CP11 must match): 0b11 full access, 0b01 privileged only,
    // else none; an FP instruction without access is a UsageFault (NOCP).
    bool fp_full_access() const { return ((s_.cpacr >> 20) & 3) == 3; }
    bool fp_access(bool privileged) const { return fp_full_access() || (privileged && ((s_.cpacr >> 20) & 3) == 1); }
    // A fault the core raised: its status bits in CFSR (MMFSR, BFSR, UFSR)
    // and HFSR, and the faulting address for MMFAR or BFAR when the bits say
    // it is valid.
    void record_fault(uint32_t cfsr_bits, uint32_t hfsr_bits, uint32_t addr);
    uint32_t cfsr() const { return s_.cfsr; }
    uint32_t hfsr() const { return s_.hfsr; }
    // Exception entry with a floating-point frame: where its FP area lies,
    // and the FPSCR a handler starts with.
    void set_fpcar(uint32_t addr) { s_.fpcar = addr & ~7u; }
    uint32_t fpdscr() const { return s_.fpdscr; }
    // Cache geometry reported in CCSIDR for the level-1 data cache.
    void set_cache_geometry(uint32_t num_sets_minus_1, uint32_t assoc_minus_1);
    // DEMCR.TRCENA: the DWT and the ITM work only while it is set.
    bool trace_enabled() const { return s_.demcr & (1u << 24); }
};

struct DwtState {
    bool cyccntena = false;
    bool counting = false;  // CYCCNTENA and DEMCR.TRCENA
    uint32_t cyccnt = 0;    // the count at cycle `since` (while counting) or held
    uint64_t since = 0;
};

// Data watchpoint and trace unit (0xE0001000): the cycle counter only. CTRL
// reports no comparators, no trace packets, no external triggers and no
// profiling counters; CYCCNT counts the board's cycles while CTRL.CYCCNTENA
// and DEMCR.TRCENA are set. Every other register reads as zero (the
// architecture's values for an absent feature) and ignores writes.
class Dwt : public Model<DwtState> {
public:
    explicit Dwt(Board& board);
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // DEMCR.TRCENA changed (the SCB holds DEMCR).
    void trace_enable_changed();
    uint32_t cyccnt() const;

private:
    void set_counting();
};

struct ItmState {
    uint32_t ter = 0, tpr = 0, tcr = 0;
};

// Instrumentation trace macrocell (0xE0000000): stimulus port 0 goes to the
// console, as ITM_SendChar writes it, while DEMCR.TRCENA, TCR.ITMENA and TER
// bit 0 are set; the other ports take no output. A stimulus port reads 1
// (ready) while the ITM is enabled. TER, TPR and TCR hold what is written
// (TCR.BUSY reads 0); the rest reads as zero.
class Itm : public Model<ItmState> {
public:
    explicit Itm(Board& board);
    void reset() override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

private:
    bool enabled() const;
};

}  // namespace trelvan::sim
