// Decoding translated blocks: instruction count, IT blocks, and whether a
// block can run on the fast engine.
#include "blocks.h"

#include <algorithm>
#include <cstring>

namespace trelvan::sim::detail {

namespace {

bool is_wide(uint16_t hw) { return (hw & 0xF800) >= 0xE800; }
bool is_it(uint16_t hw) { return (hw & 0xFF00) == 0xBF00 && (hw & 0x000F) != 0; }

int32_t sign_extend(uint32_t v, int bits) { return int32_t(v << (32 - bits)) >> (32 - bits); }

// A 16-bit instruction that touches no memory but a literal inside eflash and
// needs no exact boundary.
bool fast16(uint32_t pc, uint16_t h, uint32_t eflash_end) {
    if ((h & 0xF800) == 0x4800) {  // LDR literal
        uint32_t a = ((pc + 4) & ~3u) + (h & 0xFFu) * 4;
        return a + 4 <= eflash_end;
    }
    if (h >= 0x5000 && h < 0xA000) return false;  // loads and stores
    if ((h & 0xF000) == 0xC000) return false;     // LDM, STM
    if ((h & 0xFF00) == 0x4700) return false;     // BX, BLX
    if ((h & 0xFC00) == 0x4400) {                 // ADD, CMP, MOV of high registers
        uint32_t rd = (h & 7u) | ((h >> 4) & 8u);
        return rd != 15 || ((h >> 8) & 3u) == 1;  // writes to PC are branches
    }
    if ((h & 0xF000) == 0xB000) {
        if ((h & 0x0600) == 0x0400) return false;                       // PUSH, POP
        if ((h & 0xFFE0) == 0xB660) return false;                       // CPS
        if ((h & 0xFF00) == 0xBE00) return false;                       // BKPT
        if ((h & 0xFF00) == 0xBF00) return (h & 0xF) != 0 || h == 0xBF00;  // IT, NOP; WFI and the other hints wait
        return true;
    }
    if ((h & 0xF000) == 0xD000) return (h & 0x0E00) != 0x0E00;  // B<c>; not UDF, SVC
    return h != 0xE7FE;  // "b .": in a handler, the exact engine sees the core stuck
}

bool fast32(uint32_t pc, uint16_t h1, uint16_t h2, uint32_t eflash_end, bool& fp) {
    if ((h1 & 0xFE00) == 0xE800) return false;  // LDM, STM, LDRD, STRD, exclusives, TBB
    if ((h1 & 0xFE00) == 0xEA00) return true;   // data processing, shifted register
    if ((h1 & 0xEC00) == 0xEC00) {              // coprocessor and FPU
        if ((h1 & 0xEE00) == 0xEC00) return false;  // VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP, 64-bit moves
        uint32_t cp = (h2 >> 8) & 0xF;
        if (cp != 0xA && cp != 0xB) return false;
        fp = true;
        return true;
    }
    if ((h1 & 0xF800) == 0xF000) {
        if (!(h2 & 0x8000)) return true;  // data processing, immediate
        uint32_t kind = h2 & 0xD000;
        if (kind == 0x8000 && (h1 & 0x0380) == 0x0380) return false;  // MSR, MRS, hints, barriers, UDF
        if (kind == 0xC000) return false;                               // BLX
        uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
        int32_t off;
        if (kind == 0x8000) {  // B<c>.W
            off = sign_extend(s << 20 | j2 << 19 | j1 << 18 | (h1 & 0x3Fu) << 12 | (h2 & 0x7FFu) << 1, 21);
        } else {  // B.W, BL
            uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
            off = sign_extend(s << 24 | i1 << 23 | i2 << 22 | (h1 & 0x3FFu) << 12 | (h2 & 0x7FFu) << 1, 25);
        }
        return pc + 4 + uint32_t(off) < eflash_end;
    }
    if ((h1 & 0xFE00) == 0xF800) return false;  // loads and stores
    if ((h1 & 0xFFD0) == 0xFB90 && (h2 & 0x00F0) == 0x00F0) return false;  // SDIV, UDIV: may trap
    return true;  // data processing register, multiplies
}

}  // namespace

uint32_t Block::index_of(uint32_t pc) const {
    if (pc < addr || pc >= addr + size) return n;
    auto it = std::lower_bound(offsets.begin(), offsets.end(), uint16_t(pc - addr));
    return uint32_t(it - offsets.begin());
}

void decode_block(const CodeReader& code, Block& b, uint32_t eflash_end) {
    b.n = 0;
    b.offsets.clear();
    b.it = false;
    b.fp = false;
    bool fast = b.addr + b.size <= eflash_end;
    // An IT instruction up to four instructions before the block may cover its start.
    for (uint32_t back = 2; back <= 16 && back <= b.addr; back += 2)
        if (is_it(code.halfword(b.addr - back))) b.it = true;
    for (uint32_t off = 0; off < b.size;) {
        uint32_t pc = b.addr + off;
        uint16_t h1 = code.halfword(pc);
        b.offsets.push_back(uint16_t(off));
        ++b.n;
        if (is_it(h1)) b.it = true;
        if (is_wide(h1)) {
            fast = fast32(pc, h1, code.halfword(pc + 2), eflash_end, b.fp) && fast;
            off += 4;
        } else {
            fast = fast16(pc, h1, eflash_end) && fast;
            off += 2;
        }
    }
    b.fast = fast;
    b.bytes.clear();
    if (b.addr + b.size > eflash_end) {
        if (const uint8_t* p = code.host(b.addr, b.size)) b.bytes.assign(p, p + b.size);
    }
}

void BlockCache::invalidate(uint32_t addr, size_t len) {
    uint64_t end = uint64_t(addr) + len;
    uint64_t first = addr > max_size_ ? addr - max_size_ : 0;
    for (auto it = blocks_.lower_bound(first << 32); it != blocks_.end() && (it->first >> 32) < end + 16;) {
        Block& b = *it->second;
        // An IT instruction before a block counts for it: widen by its reach.
        if (uint64_t(b.addr) < end + 16 && uint64_t(b.addr) + b.size > addr) {
            Block*& recent = recent_[(b.addr >> 1) & (kRecent - 1)];
            if (recent == &b) recent = nullptr;
            retired_.push_back(std::move(it->second));
            it = blocks_.erase(it);
        } else {
            ++it;
        }
    }
}

bool BlockCache::same_bytes(const CodeReader& code, const Block& b) {
    const uint8_t* p = code.host(b.addr, b.size);
    return p && std::memcmp(p, b.bytes.data(), b.size) == 0;
}

Block& BlockCache::lookup(const CodeReader& code, uint32_t addr, uint32_t size) {
    auto& slot = blocks_[uint64_t(addr) << 32 | size];
    if (!slot || (!slot->bytes.empty() && !same_bytes(code, *slot))) {
        if (slot) retired_.push_back(std::move(slot));
        slot = std::make_unique<Block>();
        slot->addr = addr;
        slot->size = size;
        max_size_ = std::max(max_size_, size);
        decode_block(code, *slot, eflash_end_);
    }
    recent_[(addr >> 1) & (kRecent - 1)] = slot.get();
    return *slot;
}

}  // namespace trelvan::sim::detail
