/*
 * Runs SHA-1 or SHA-256 rounds on state that the guest loads, as a strict sequence for each block:
 * select an algorithm, load the state words, feed the data, read the result. The counters loaded,
 * round and read in s_ record how far the block has got, and each handler checks them and flags a
 * step out of order without changing the state. Another CTRL write is needed before the next
 * block, since the counters return to zero only there or at a reset.
 */
#include "hash.h"

#include <bit>
#include <cstddef>

#include "rcc.h"
#include "trelvan.h"
#include "trelvan/sim/board.h"

namespace trelvan::sim {

namespace {
uint32_t sha1_f(unsigned t, uint32_t b, uint32_t c, uint32_t d) {
    // The round constant is already added here, so sha1_round adds only the schedule word. Sums
    // wrap modulo 2^32, as the algorithm requires.
    if (t < 20) return ((b & c) | (~b & d)) + 0x5A827999;
    if (t < 40) return (b ^ c ^ d) + 0x6ED9EBA1;
    if (t < 60) return ((b & c) | (b & d) | (c & d)) + 0x8F1BBCDC;
    return (b ^ c ^ d) + 0xCA62C1D6;
}
}  // namespace

const Register<HashEngine> HashEngine::kRegisters[] = {
    {.offset = kDataIn, .name = "DATAIN", .access = RegAccess::WriteOnly, .write = &HashEngine::data_in},
    {.offset = kMidData, .name = "MIDDATA", .access = RegAccess::WriteOnly, .write = &HashEngine::load_state},
    {.offset = kCtrl, .name = "CTRL", .access = RegAccess::WriteOnly, .write = &HashEngine::select},
    {.offset = kDataOut, .name = "DATAOUT", .access = RegAccess::ReadOnly, .read = &HashEngine::data_out},
};
static_assert(HashEngine::kDataOut == offsetof(HASH_TypeDef, DATAOUT) && sizeof(HASH_TypeDef) == 0x10);
static_assert(HashEngine::kClockBit == RCC_AHBENR_HASH);

HashEngine::HashEngine(Board& board) : RegisterModel(board, "HASH", HASH_BASE, sizeof(HASH_TypeDef), kRegisters) {
    reset();
}

void HashEngine::reset() { forget_block(); }

// Idle, all zero; only the block count stays.
void HashEngine::forget_block() {
    // The whole state is replaced, so a field added to HashState is cleared for each block unless
    // it is carried over like this one.
    uint64_t blocks = s_.blocks;
    s_ = HashState{};
    s_.blocks = blocks;
}

const char* HashEngine::refuses(const Register<HashEngine>&, bool) const {
    return rcc_of(board_).ahb_clock(kClockBit) ? nullptr : "the engine clock is off (AHBENR bit 27)";
}

void HashEngine::select(uint32_t&, uint32_t value) {
    if (value != kIdle && value != kSha1 && value != kSha256) {
        flag("CTRL value selects no algorithm: ignored");
        return;
    }
    // Also runs for idle and in the middle of a block; a block given up this way is not counted in
    // blocks.
    forget_block();
    s_.mode = value;
}

void HashEngine::load_state(uint32_t&, uint32_t value) {
    // Idle has to be ruled out first: words() and rounds() answer with the SHA-256 numbers for any
    // mode other than SHA-1.
    if (s_.mode == kIdle) return flag("MIDDATA write while no algorithm is selected: ignored");
    // have_word matters because the first SHA-256 DATAIN write leaves round at 0 until its
    // constant arrives.
    if (s_.round > 0 || s_.have_word) return flag("MIDDATA write after the rounds began: ignored");
    if (s_.loaded == words()) return flag("MIDDATA write past the last state word: ignored");
    s_.v[s_.loaded++] = value;
}

void HashEngine::data_in(uint32_t&, uint32_t value) {
    if (s_.mode == kIdle) return flag("DATAIN write while no algorithm is selected: ignored");
    if (s_.loaded < words()) return flag("DATAIN write before the state was loaded: ignored");
    if (s_.round == rounds()) return flag("DATAIN write past the last round: ignored");
    if (s_.mode == kSha1) {
        sha1_round(value);
    } else if (!s_.have_word) {
        s_.word = value;
        s_.have_word = true;
        // Returns before the round count: 128 SHA-256 writes make 64 rounds.
        return;
    } else {
        s_.have_word = false;
        sha256_round(s_.word, value);
    }
    // Incremented after the round, because sha1_round picks its function by the old value, 0 to
    // 79. The equality holds once per block, as later writes are refused above.
    if (++s_.round == rounds()) ++s_.blocks;
}

uint32_t HashEngine::data_out(uint32_t&) {
    if (s_.mode == kIdle) {
        flag("DATAOUT read while no algorithm is selected");
        return 0;
    }
    if (s_.round < rounds()) {
        flag("DATAOUT read before the last round");
        return 0;
    }
    if (s_.read == words()) {
        flag("DATAOUT read past the last state word");
        return 0;
    }
    // Each read moves on to the next word, so a word cannot be read twice.
    return s_.v[s_.read++];
}

void HashEngine::sha1_round(uint32_t w) {
    auto& [a, b, c, d, e, f, g, h] = s_.v;
    (void)f, (void)g, (void)h;
    // Computed from the old values before the shift below, which runs from e up to a so that no
    // variable is overwritten before it is copied.
    uint32_t t = std::rotl(a, 5) + sha1_f(s_.round, b, c, d) + e + w;
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
}

void HashEngine::sha256_round(uint32_t w, uint32_t k) {
    auto& [a, b, c, d, e, f, g, h] = s_.v;
    uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + s1 + ch + k + w;
    uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    // Must come before d = c, since it needs the old d.
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
}

}  // namespace trelvan::sim
