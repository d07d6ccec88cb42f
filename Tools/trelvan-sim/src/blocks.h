// What the board knows about a translated block of Thumb code, decoded once
// per block address and kept until the code there changes.
#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <vector>

namespace trelvan::sim::detail {

// A data access of a fast block that may leave memory: its address is
// R[base] + (R[index] << shift) + disp, and it spans `bytes` from there.
struct DataAccess {
    uint16_t insn = 0;  // index of the instruction in the block
    uint8_t base = 0, index = kNoIndex, shift = 0;
    int32_t disp = 0;
    uint32_t bytes = 0;
    bool write = false;
    static constexpr uint8_t kNoIndex = 0xFF;
};

// What the board grants the fast engine, and what a block needs of it.
constexpr uint8_t kFastPlain = 1;  // blocks without data accesses
constexpr uint8_t kFastData = 2;   // data accesses
constexpr uint8_t kFastFp = 4;     // FP instructions (the FP context is active)
constexpr uint8_t kFastIt = 8;     // blocks with an IT instruction
constexpr uint8_t kExactOnly = 0x80;

// A 32-bit FP instruction (coprocessors 10 and 11), first halfword h1 and
// second h2: one that CPACR may forbid.
constexpr bool is_fp_instruction(uint16_t h1, uint16_t h2) {
    return (h1 & 0xFC00) == 0xEC00 && ((h2 >> 8) & 0xE) == 0xA;
}

// How a block moves the stack pointer (Block::sp bits).
constexpr uint8_t kSpDown = 1;        // down by at most sp_descent bytes below its value at the start
constexpr uint8_t kSpDynamic = 2;     // to a value its decode cannot tell (a register, MSR)
constexpr uint8_t kSpLimitWrite = 4;  // MSR to MSPLIM or PSPLIM

// What a measurement counts of a block: kept by the observer (it outlives
// the block), counted by the board at each entry.
struct BlockCounts {
    static constexpr uint8_t kOther = 0, kCall = 1, kConditional = 2;
    uint64_t runs = 0;                  // entries (a stop inside the block takes its one back)
    uint64_t taken = 0, not_taken = 0;  // kConditional: the way its branch went
    uint32_t target = 0;                // kConditional: the branch target
    uint32_t next = 0;                  // the address after its last instruction
    uint32_t last_pc = 0;
    uint32_t n = 0;
    int32_t func = -1;                  // the observer's number of the function it lies in
    uint8_t end = kOther;               // how it ends
};

struct Block {
    uint32_t addr = 0, size = 0;
    uint32_t n = 0;           // instructions, those an IT block skips included
    bool it = false;          // holds an IT instruction, or may start inside an IT block
    bool lead_it = false;     // may start inside an IT block (one lies up to four instructions before)
    bool fp = false;          // holds an FP instruction
    // What the block needs to run on the fast engine (kFast... bits; kExactOnly
    // when it never may): nothing in it needs an exact boundary, and the fast
    // engine can tell which of its data accesses (below) left memory.
    uint8_t needs = kExactOnly;
    uint32_t last_pc = 0;     // of its last instruction
    uint32_t fast_misses = 0; // fast runs entered here that ended soon
    uint8_t sp = 0;           // kSp... bits
    uint32_t sp_descent = 0;  // the lowest SP in it, in bytes below its value at the start
    BlockCounts* counts = nullptr;  // the observer's (Board::set_observer clears them)
    std::vector<uint16_t> offsets;  // of each instruction from addr
    // The IT state (ITSTATE, firstcond:mask) before each instruction, from
    // the IT instructions in the block (empty when there are none); those an
    // IT block before the block covers follow from the state at its entry.
    std::vector<uint8_t> itstate;
    // The data accesses but literal loads from eflash, in order. The fast
    // engine stops at one that leaves eflash and SRAM, with the registers as
    // they were before it. An earlier access in the same direction found
    // its address in memory, and the registers that address came from stay
    // as they were (the decoder makes sure): so the first access in that
    // direction whose span holds the address is the one that stopped it.
    std::vector<DataAccess> data;
    std::vector<uint8_t> bytes;     // code outside eflash: the bytes decoded, to notice a change

    // Index of the instruction at pc (n when pc is the end or outside).
    uint32_t index_of(uint32_t pc) const;
    // The IT state before instruction i (< n) when the block was entered
    // with the IT state `entry`.
    uint8_t it_state(uint32_t i, uint8_t entry) const;
    // Index of the instruction whose data access (a store when write) holds
    // addr, with the registers r[0..15] before it (n when none does).
    uint32_t data_access_at(const uint32_t r[16], uint32_t addr, bool write) const;
};

// The IT state after one instruction of an IT block ran (or was skipped).
constexpr uint8_t it_advance(uint8_t state) {
    return (state & 7) == 0 ? 0 : uint8_t((state & 0xE0) | ((state << 1) & 0x1F));
}
// ITSTATE from xPSR, and xPSR's IT bits of an ITSTATE (bits 26:25 and 15:10).
constexpr uint8_t it_of_xpsr(uint32_t xpsr) { return uint8_t(((xpsr >> 25) & 3) | ((xpsr >> 8) & 0xFC)); }
constexpr uint32_t xpsr_it_bits(uint8_t it) { return uint32_t(it & 3) << 25 | uint32_t(it >> 2) << 10; }
constexpr uint32_t kXpsrItMask = 0x0600FC00;

// Reads code for the decoder.
struct CodeReader {
    virtual ~CodeReader() = default;
    virtual uint16_t halfword(uint32_t addr) const = 0;
    // Host view of [addr, addr + size) when the board owns that memory, else nullptr.
    virtual const uint8_t* host(uint32_t addr, uint32_t size) const = 0;
};

class BlockCache {
public:
    explicit BlockCache(uint32_t eflash_end) : eflash_end_(eflash_end) {}
    // The block the engine reports at addr with size bytes; changed is set
    // when the code there is no longer what it was when last decoded.
    Block& get(const CodeReader& code, uint32_t addr, uint32_t size, bool& changed) {
        Block* b = recent_[(addr >> 1) & (kRecent - 1)];
        if (b && b->addr == addr && b->size == size && (b->bytes.empty() || same_bytes(code, *b))) return *b;
        return lookup(code, addr, size, changed);
    }
    // The block last met at addr if it is the one with size bytes, else
    // nullptr (get() then finds it). Its code may have changed since, unless
    // it lies in eflash.
    Block* recent(uint32_t addr, uint32_t size) const {
        Block* b = recent_[(addr >> 1) & (kRecent - 1)];
        return b && b->addr == addr && b->size == size ? b : nullptr;
    }
    // Code in [addr, addr + len) changed: forget the blocks there (kept
    // alive until release_retired()).
    void invalidate(uint32_t addr, size_t len);
    void release_retired() { retired_.clear(); }
    // Every block kept, retired ones included.
    template <class F> void for_each(F f) {
        for (auto& [key, b] : blocks_) f(*b);
        for (auto& b : retired_) f(*b);
    }

private:
    static constexpr uint32_t kRecent = 4096;
    Block& lookup(const CodeReader& code, uint32_t addr, uint32_t size, bool& changed);
    static bool same_bytes(const CodeReader& code, const Block& b);
    uint32_t eflash_end_;
    std::map<uint64_t, std::unique_ptr<Block>> blocks_;  // by address, then size
    uint32_t max_size_ = 0;
    std::vector<std::unique_ptr<Block>> retired_;
    Block* recent_[kRecent] = {};
};

// Decodes the block at addr (eflash code is never rewritten behind the
// board's back; other code keeps a copy of its bytes).
void decode_block(const CodeReader& code, Block& b, uint32_t eflash_end);

}  // namespace trelvan::sim::detail
