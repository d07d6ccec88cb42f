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

// What the decoder needs of one instruction for the fast engine.
struct Insn {
    bool fast = false;    // may run there
    bool fp = false;      // uses the FPU
    bool access = false;  // makes the data access `acc`
    DataAccess acc;
    uint32_t writes = 0;  // registers it may write (a superset), bit n for Rn
};

uint32_t bit(uint32_t r) { return 1u << r; }
uint32_t popcount(uint32_t v) { return uint32_t(__builtin_popcount(v)); }

Insn access(bool write, uint8_t base, int32_t disp, uint32_t bytes, uint32_t writes) {
    Insn i;
    i.fast = i.access = true;
    i.acc.write = write;
    i.acc.base = base;
    i.acc.disp = disp;
    i.acc.bytes = bytes;
    i.writes = writes;
    return i;
}

Insn plain(bool fast, uint32_t writes) {
    Insn i;
    i.fast = fast;
    i.writes = writes;
    return i;
}

// A 16-bit instruction.
Insn decode16(uint32_t pc, uint16_t h, uint32_t eflash_end) {
    uint32_t lo = h & 7u, hi = (h >> 8) & 7u, rn = (h >> 3) & 7u;
    if (h < 0x4400) return plain(true, bit(h < 0x2000 || h >= 0x4000 ? lo : hi));  // shifts, add, sub, mov, cmp, ALU
    if (h < 0x4800) {  // ADD, CMP, MOV of high registers; BX, BLX
        uint32_t rd = lo | ((h >> 4) & 8u);
        // BX, BLX: to an EXC_RETURN value the engine raises an exception return,
        // which the board performs as from the exact engine.
        if ((h & 0xFF00) == 0x4700) return plain(true, (h & 0x80) ? bit(14) : 0);
        return plain(rd != 15 || ((h >> 8) & 3u) == 1, bit(rd));  // writes to PC are branches
    }
    if (h < 0x5000) {  // LDR literal
        uint32_t a = ((pc + 4) & ~3u) + (h & 0xFFu) * 4;
        return plain(a + 4 <= eflash_end, bit(hi));
    }
    if (h < 0x6000) {  // register offset: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH
        static constexpr uint8_t bytes[] = {4, 2, 1, 1, 4, 2, 1, 2};
        uint32_t op = (h >> 9) & 7u;
        Insn i = access(op < 3, uint8_t(rn), 0, bytes[op], op >= 3 ? bit(lo) : 0);
        i.acc.index = uint8_t((h >> 6) & 7u);
        return i;
    }
    if (h < 0x9000) {  // immediate offset: word, byte, halfword
        uint32_t size = h < 0x7000 ? 4 : h < 0x8000 ? 1 : 2;
        bool load = h & 0x0800;
        return access(!load, uint8_t(rn), int32_t(((h >> 6) & 31u) * size), size, load ? bit(lo) : 0);
    }
    if (h < 0xA000) return access(!(h & 0x0800), 13, int32_t((h & 0xFFu) * 4), 4, (h & 0x0800) ? bit(hi) : 0);  // SP relative
    if (h < 0xB000) return plain(true, bit(hi));  // ADR, ADD from SP
    if (h < 0xC000) {
        uint32_t regs = popcount(h & 0x1FFu);  // the list, with LR or PC
        if ((h & 0x0E00) == 0x0400) return access(true, 13, -int32_t(regs * 4), regs * 4, bit(13));  // PUSH
        if ((h & 0x0E00) == 0x0C00) return access(false, 13, 0, regs * 4, bit(13) | (h & 0xFFu));  // POP, PC too
        if ((h & 0xFFE0) == 0xB660) return plain(false, 0);  // CPS
        if ((h & 0xFF00) == 0xBE00) return plain(false, 0);  // BKPT
        if ((h & 0xFF00) == 0xBF00) return plain((h & 0xF) != 0 || h == 0xBF00, 0);  // IT, NOP; WFI and the other hints wait
        return plain(true, bit(13) | bit(lo));  // SP arithmetic, CBZ, extends, REV
    }
    if (h < 0xD000) {  // STM, LDM: the base is written back unless loaded
        uint32_t list = h & 0xFFu;
        if (!list) return plain(false, 0);
        bool load = h & 0x0800;
        return access(!load, uint8_t(hi), 0, popcount(list) * 4, load ? list | ((list & bit(hi)) ? 0 : bit(hi)) : bit(hi));
    }
    if (h < 0xE000) return plain((h & 0x0E00) != 0x0E00, 0);  // B<c>; not UDF, SVC
    return plain(h != 0xE7FE, 0);  // "b .": in a handler, the exact engine sees the core stuck
}

// LDM, STM, LDRD, STRD; exclusives and table branches need the exact engine.
Insn decode_multiple(uint16_t h1, uint16_t h2) {
    uint8_t rn = uint8_t(h1 & 0xF);
    bool load = h1 & 0x10, wback = h1 & 0x20;
    uint32_t op = h1 & 0xFFD0;
    if (op == 0xE880 || op == 0xE890 || op == 0xE900 || op == 0xE910) {
        uint32_t list = h2;
        // SP in the list is unpredictable, PC only loads (a branch, a return).
        if (rn == 15 || (list & 0x2000) || ((list & 0x8000) && !load) || !list) return plain(false, 0);
        uint32_t bytes = popcount(list) * 4;
        bool before = h1 & 0x0100;
        return access(!load, rn, before ? -int32_t(bytes) : 0, bytes, (load ? list : 0) | (wback ? bit(rn) : 0));
    }
    if ((h1 & 0xFE40) == 0xE840 && (h1 & 0x0120)) {
        uint32_t rt = h2 >> 12, rt2 = (h2 >> 8) & 0xFu;
        if (rn == 15 || rt >= 13 || rt2 >= 13) return plain(false, 0);
        int32_t imm = int32_t(h2 & 0xFFu) * 4;
        int32_t disp = (h1 & 0x0100) ? ((h1 & 0x0080) ? imm : -imm) : 0;
        return access(!load, rn, disp, 8, (load ? bit(rt) | bit(rt2) : 0) | (wback ? bit(rn) : 0));
    }
    return plain(false, 0);
}

// LDR, STR of one byte, halfword or word.
Insn decode_single(uint32_t pc, uint16_t h1, uint16_t h2, uint32_t eflash_end) {
    uint32_t size = (h1 >> 5) & 3u;
    bool load = h1 & 0x10;
    uint8_t rn = uint8_t(h1 & 0xF);
    uint32_t rt = h2 >> 12;
    // A word load into PC is a return (ldr pc, [sp], #8): a load, then a branch.
    if (size == 3 || (!load && (h1 & 0x0100)) || (load && rt == 15 && (size != 2 || rn == 15)) || (!load && rn == 15))
        return plain(false, 0);
    uint32_t bytes = 1u << size;
    uint32_t writes = load ? bit(rt) : 0;
    if (rn == 15) {  // literal
        uint32_t imm = h2 & 0xFFFu;
        uint32_t a = ((pc + 4) & ~3u) + ((h1 & 0x80) ? imm : uint32_t(-int32_t(imm)));
        return plain(uint64_t(a) + bytes <= eflash_end, writes);
    }
    if (h1 & 0x80) return access(!load, rn, int32_t(h2 & 0xFFFu), bytes, writes);
    if (h2 & 0x0800) {
        bool pre = h2 & 0x400, up = h2 & 0x200, wback = h2 & 0x100;
        if ((pre && up && !wback) || (!pre && !wback)) return plain(false, 0);  // unprivileged forms, undefined
        int32_t imm = int32_t(h2 & 0xFFu);
        return access(!load, rn, pre ? (up ? imm : -imm) : 0, bytes, writes | (wback ? bit(rn) : 0));
    }
    if ((h2 & 0x0FC0) == 0) {
        uint32_t rm = h2 & 0xFu;
        if (rm == 13 || rm == 15) return plain(false, 0);
        Insn i = access(!load, rn, 0, bytes, writes);
        i.acc.index = uint8_t(rm);
        i.acc.shift = uint8_t((h2 >> 4) & 3u);
        return i;
    }
    return plain(false, 0);
}

// A 32-bit instruction.
Insn decode32(uint32_t pc, uint16_t h1, uint16_t h2, uint32_t eflash_end) {
    if ((h1 & 0xFE00) == 0xE800) return decode_multiple(h1, h2);
    if ((h1 & 0xFE00) == 0xF800) return decode_single(pc, h1, h2, eflash_end);
    // The rest write at most the registers in these two fields, and LR.
    uint32_t writes = bit(h2 >> 12) | bit((h2 >> 8) & 0xFu) | bit(14);
    if ((h1 & 0xFE00) == 0xEA00) return plain(true, writes);  // data processing, shifted register
    if ((h1 & 0xEC00) == 0xEC00) {                            // coprocessor and FPU
        if ((h1 & 0xEE00) == 0xEC00) return plain(false, 0);  // VLDR, VSTR, VLDM, VSTM, VPUSH, VPOP, 64-bit moves
        uint32_t cp = (h2 >> 8) & 0xF;
        if (cp != 0xA && cp != 0xB) return plain(false, 0);
        Insn i = plain(true, writes);
        i.fp = true;
        return i;
    }
    if ((h1 & 0xF800) == 0xF000) {
        if (!(h2 & 0x8000)) return plain(true, writes);  // data processing, immediate
        uint32_t kind = h2 & 0xD000;
        if (kind == 0x8000 && (h1 & 0x0380) == 0x0380) return plain(false, 0);  // MSR, MRS, hints, barriers, UDF
        if (kind == 0xC000) return plain(false, 0);                               // BLX
        uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
        int32_t off;
        if (kind == 0x8000) {  // B<c>.W
            off = sign_extend(s << 20 | j2 << 19 | j1 << 18 | (h1 & 0x3Fu) << 12 | (h2 & 0x7FFu) << 1, 21);
        } else {  // B.W, BL
            uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
            off = sign_extend(s << 24 | i1 << 23 | i2 << 22 | (h1 & 0x3FFu) << 12 | (h2 & 0x7FFu) << 1, 25);
        }
        return plain(pc + 4 + uint32_t(off) < eflash_end, writes);
    }
    if ((h1 & 0xFFD0) == 0xFB90 && (h2 & 0x00F0) == 0x00F0) return plain(false, 0);  // SDIV, UDIV: may trap
    return plain(true, writes);  // data processing register, multiplies
}

uint32_t thumb_expand_imm(uint32_t imm12) {
    uint32_t imm8 = imm12 & 0xFFu;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3u) {
            case 0: return imm8;
            case 1: return imm8 | imm8 << 16;
            case 2: return imm8 << 8 | imm8 << 24;
            default: return imm8 * 0x01010101u;
        }
    }
    uint32_t v = 0x80u | (imm12 & 0x7Fu), rot = imm12 >> 7;
    return v >> rot | v << (32 - rot);
}

// How one instruction moves SP: by `delta` bytes (the usual pushes, pops and
// SP arithmetic with an immediate), or to a value only the run tells
// (kSpDynamic); kSpLimitWrite for an MSR to a stack limit.
struct SpEffect {
    int32_t delta = 0;
    uint8_t flags = 0;
};

SpEffect sp_effect(uint16_t h1, uint16_t h2, bool wide) {
    SpEffect e;
    if (!wide) {
        int32_t list = int32_t(popcount(h1 & 0x1FFu)) * 4;
        if ((h1 & 0xFE00) == 0xB400) e.delta = -list;                                // PUSH
        else if ((h1 & 0xFE00) == 0xBC00) e.delta = list;                            // POP
        else if ((h1 & 0xFF80) == 0xB080) e.delta = -int32_t(h1 & 0x7Fu) * 4;       // SUB SP, #imm
        else if ((h1 & 0xFF80) == 0xB000) e.delta = int32_t(h1 & 0x7Fu) * 4;        // ADD SP, #imm
        else if ((h1 & 0xFC87) == 0x4485) e.flags = kSpDynamic;                      // ADD, MOV SP, Rm
        return e;
    }
    if (h1 == 0xE92D || h1 == 0xE8BD) {  // STMDB SP!, LDMIA SP!
        int32_t bytes = int32_t(popcount(h2)) * 4;
        e.delta = (h1 & 0x0100) ? -bytes : bytes;
        return e;
    }
    if ((h1 & 0xFE6F) == 0xE86D) {  // STRD, LDRD with SP written back
        int32_t imm = int32_t(h2 & 0xFFu) * 4;
        e.delta = (h1 & 0x0080) ? imm : -imm;
        return e;
    }
    if ((h1 & 0xFE8F) == 0xF80D && (h2 & 0x0900) == 0x0900) {  // LDR, STR with SP written back
        int32_t imm = int32_t(h2 & 0xFFu);
        e.delta = (h2 & 0x0200) ? imm : -imm;
        return e;
    }
    if ((h1 & 0xFFBF) == 0xED2D || (h1 & 0xFFBF) == 0xECBD) {  // VPUSH, VPOP
        int32_t bytes = int32_t(h2 & 0xFFu) * 4;
        e.delta = (h1 & 0x0100) ? -bytes : bytes;
        return e;
    }
    if ((h1 & 0xFFF0) == 0xF380 && (h2 & 0xF300) == 0x8000) {  // MSR
        uint32_t sysm = h2 & 0xFFu;
        if (sysm == 8 || sysm == 9) e.flags = kSpDynamic;
        if (sysm == 10 || sysm == 11) e.flags = kSpLimitWrite;
        return e;
    }
    if (((h2 >> 8) & 0xFu) != 13 || (h2 & 0x8000)) return e;
    uint32_t imm12 = ((h1 >> 10) & 1u) << 11 | ((h2 >> 12) & 7u) << 8 | (h2 & 0xFFu);
    if ((h1 & 0xFBEF) == 0xF1AD) e.delta = -int32_t(thumb_expand_imm(imm12));      // SUB.W SP, SP, #c
    else if ((h1 & 0xFBEF) == 0xF10D) e.delta = int32_t(thumb_expand_imm(imm12));  // ADD.W SP, SP, #c
    else if ((h1 & 0xFBFF) == 0xF2AD) e.delta = -int32_t(imm12);                    // SUBW SP, SP, #imm
    else if ((h1 & 0xFBFF) == 0xF20D) e.delta = int32_t(imm12);                     // ADDW SP, SP, #imm
    else if ((h1 & 0xFE00) == 0xEA00 || (h1 & 0xF800) == 0xF000) e.flags = kSpDynamic;  // other data processing into SP
    return e;
}

}  // namespace

uint32_t Block::index_of(uint32_t pc) const {
    if (pc < addr || pc >= addr + size) return n;
    auto it = std::lower_bound(offsets.begin(), offsets.end(), uint16_t(pc - addr));
    return uint32_t(it - offsets.begin());
}

uint8_t Block::it_state(uint32_t i, uint8_t entry) const {
    // An IT instruction cannot stand inside an IT block: the entry state
    // covers the leading instructions, the block's own IT instructions the rest.
    for (uint32_t k = 0; k < i && entry; ++k) entry = it_advance(entry);
    if (entry) return entry;
    return itstate.empty() ? 0 : itstate[i];
}

uint32_t Block::data_access_at(const uint32_t r[16], uint32_t addr, bool write) const {
    for (const DataAccess& a : data) {
        if (a.write != write) continue;
        uint32_t lo = r[a.base] + (a.index != DataAccess::kNoIndex ? r[a.index] << a.shift : 0) + uint32_t(a.disp);
        // An unaligned access across a page may fault at the word below it.
        if (addr - (lo & ~3u) < a.bytes + (lo & 3u)) return a.insn;
    }
    return n;
}

void decode_block(const CodeReader& code, Block& b, uint32_t eflash_end) {
    b.n = 0;
    b.offsets.clear();
    b.data.clear();
    b.itstate.clear();
    b.it = b.lead_it = false;
    bool fast = b.addr + b.size <= eflash_end, fp = false;
    // An IT instruction up to four instructions before the block may cover
    // its start: unless its slots, walked from it, end before the block (a
    // halfword that only looks like IT makes the walk say so or not; either
    // way the block is treated as possibly covered when in doubt).
    for (uint32_t back = 2; back <= 16 && back <= b.addr; back += 2) {
        uint16_t h = code.halfword(b.addr - back);
        if (!is_it(h)) continue;
        uint32_t slots = 4 - uint32_t(__builtin_ctz(h & 0xFu)), at = b.addr - back + 2, k = 0;
        for (; k < slots && at < b.addr; ++k) at += is_wide(code.halfword(at)) ? 4 : 2;
        if (k < slots || at > b.addr) b.it = b.lead_it = true;
    }
    std::vector<uint32_t> writes;
    std::vector<uint8_t> itstate;
    uint8_t state = 0;
    b.sp = 0;
    int64_t sp_delta = 0, sp_lowest = 0;
    for (uint32_t off = 0; off < b.size;) {
        uint32_t pc = b.addr + off;
        uint16_t h1 = code.halfword(pc);
        SpEffect sp = sp_effect(h1, is_wide(h1) ? code.halfword(pc + 2) : 0, is_wide(h1));
        sp_delta += sp.delta;
        sp_lowest = std::min(sp_lowest, sp_delta);
        b.sp |= sp.flags;
        b.offsets.push_back(uint16_t(off));
        itstate.push_back(state);
        state = is_it(h1) ? uint8_t(h1 & 0xFF) : it_advance(state);
        if (is_it(h1)) b.it = true;
        if (is_wide(h1) && is_fp_instruction(h1, code.halfword(pc + 2))) b.fp = true;
        Insn i = is_wide(h1) ? decode32(pc, h1, code.halfword(pc + 2), eflash_end) : decode16(pc, h1, eflash_end);
        fast = fast && i.fast;
        fp = fp || i.fp;
        if (i.access) {
            i.acc.insn = uint16_t(b.n);
            b.data.push_back(i.acc);
        }
        writes.push_back(i.writes);
        ++b.n;
        off += is_wide(h1) ? 4 : 2;
    }
    // Which access stopped the fast engine must follow from the registers at
    // the stop: every access before it in the same direction ran (an IT
    // block may skip only the last one each way), and the registers an
    // access's address comes from stay as they are up to the block's next
    // access in the same direction (and so up to its last one). A block that
    // may start inside an IT block leaves its entry state unknown.
    if (fast && !b.data.empty() && b.lead_it) fast = false;
    for (bool write : {false, true}) {
        bool later = false;  // an access this way follows
        for (size_t k = b.data.size(); fast && k-- > 0;) {
            if (b.data[k].write != write) continue;
            if (later && itstate[b.data[k].insn]) fast = false;
            later = true;
        }
    }
    for (bool write : {false, true}) {
        uint32_t written = 0;   // by the instructions from here up to the last access this way
        uint32_t next = b.n;    // the next access this way (b.n: none yet)
        for (size_t k = b.data.size(); fast && k-- > 0;) {
            const DataAccess& a = b.data[k];
            if (a.write != write) continue;
            if (next != b.n) {
                for (uint32_t j = a.insn; j < next; ++j) written |= writes[j];
                uint32_t uses = bit(a.base) | (a.index != DataAccess::kNoIndex ? bit(a.index) : 0);
                if (uses & written) fast = false;
            }
            next = a.insn;
        }
    }
    b.needs = fast ? uint8_t(kFastPlain | (b.data.empty() ? 0 : kFastData) | (fp ? kFastFp : 0) | (b.it ? kFastIt : 0))
                   : kExactOnly;
    b.sp_descent = uint32_t(-sp_lowest);
    if (b.sp_descent) b.sp |= kSpDown;
    b.last_pc = b.addr + b.offsets.back();
    if (std::any_of(itstate.begin(), itstate.end(), [](uint8_t s) { return s != 0; })) b.itstate = std::move(itstate);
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

Block& BlockCache::lookup(const CodeReader& code, uint32_t addr, uint32_t size, bool& changed) {
    auto& slot = blocks_[uint64_t(addr) << 32 | size];
    if (!slot || (!slot->bytes.empty() && !same_bytes(code, *slot))) {
        changed = slot != nullptr;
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
