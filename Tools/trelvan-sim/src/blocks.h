// What the board knows about a translated block of Thumb code, decoded once
// per block address and kept until the code there changes.
#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <vector>

namespace trelvan::sim::detail {

struct Block {
    uint32_t addr = 0, size = 0;
    uint32_t n = 0;           // instructions, those an IT block skips included
    bool it = false;          // holds an IT instruction, or may start inside an IT block
    bool fast = false;        // may run on the fast engine: no memory access but
                              // literal loads from eflash, nothing that needs an exact boundary
    bool fp = false;          // uses the FPU
    uint32_t fast_misses = 0; // fast runs entered here that ended soon
    std::vector<uint16_t> offsets;  // of each instruction from addr
    std::vector<uint8_t> bytes;     // code outside eflash: the bytes decoded, to notice a change

    // Index of the instruction at pc (n when pc is the end or outside).
    uint32_t index_of(uint32_t pc) const;
};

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
    // The block the engine reports at addr with size bytes.
    Block& get(const CodeReader& code, uint32_t addr, uint32_t size) {
        Block* b = recent_[(addr >> 1) & (kRecent - 1)];
        if (b && b->addr == addr && b->size == size && (b->bytes.empty() || same_bytes(code, *b))) return *b;
        return lookup(code, addr, size);
    }
    // Code in [addr, addr + len) changed: forget the blocks there (kept
    // alive until release_retired()).
    void invalidate(uint32_t addr, size_t len);
    void release_retired() { retired_.clear(); }

private:
    static constexpr uint32_t kRecent = 4096;
    Block& lookup(const CodeReader& code, uint32_t addr, uint32_t size);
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
