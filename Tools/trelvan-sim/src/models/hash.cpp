#include "hash.h"

#include <bit>

#include "rcc.h"
#include "trelvan/sim/board.h"

namespace trelvan::sim {

namespace {
uint32_t sha1_f(unsigned t, uint32_t b, uint32_t c, uint32_t d) {
    if (t < 20) return ((b & c) | (~b & d)) + 0x5A827999;
    if (t < 40) return (b ^ c ^ d) + 0x6ED9EBA1;
    if (t < 60) return ((b & c) | (b & d) | (c & d)) + 0x8F1BBCDC;
    return (b ^ c ^ d) + 0xCA62C1D6;
}
}  // namespace

HashEngine::HashEngine(Board& board) : Peripheral(board, "HASH", kBase, 0x10) { reset(); }

void HashEngine::reset() {
    mode_ = kIdle;
    v_.fill(0);
    loaded_ = round_ = read_ = 0;
    have_word_ = false;
    word_ = 0;
}

bool HashEngine::clocked() const { return rcc_of(board_).ahb_clock(kClockBit); }

uint32_t HashEngine::read(uint32_t offset, unsigned size) {
    if (!clocked()) {
        flag("read while the engine clock is off: ignored");
        return 0;
    }
    if (size != 4 || offset % 4) {
        flag("sub-word or unaligned read: ignored");
        return 0;
    }
    if (offset != kDataOut) {
        flag("read of a write-only register");
        return 0;
    }
    return data_out();
}

void HashEngine::write(uint32_t offset, unsigned size, uint32_t value) {
    if (!clocked()) {
        flag("write while the engine clock is off: ignored");
        return;
    }
    if (size != 4 || offset % 4) {
        flag("sub-word or unaligned write: ignored");
        return;
    }
    switch (offset) {
        case kDataIn: data_in(value); return;
        case kMidData: load_state(value); return;
        case kCtrl: select(value); return;
        default: flag("write to read-only DATAOUT: ignored"); return;
    }
}

void HashEngine::select(uint32_t value) {
    if (value != kIdle && value != kSha1 && value != kSha256) {
        flag("CTRL value selects no algorithm: ignored");
        return;
    }
    reset();
    mode_ = value;
}

void HashEngine::load_state(uint32_t value) {
    if (mode_ == kIdle) return flag("MIDDATA write while no algorithm is selected: ignored");
    if (round_ > 0 || have_word_) return flag("MIDDATA write after the rounds began: ignored");
    if (loaded_ == words()) return flag("MIDDATA write past the last state word: ignored");
    v_[loaded_++] = value;
}

void HashEngine::data_in(uint32_t value) {
    if (mode_ == kIdle) return flag("DATAIN write while no algorithm is selected: ignored");
    if (loaded_ < words()) return flag("DATAIN write before the state was loaded: ignored");
    if (round_ == rounds()) return flag("DATAIN write past the last round: ignored");
    if (mode_ == kSha1) {
        sha1_round(value);
    } else if (!have_word_) {
        word_ = value;
        have_word_ = true;
        return;
    } else {
        have_word_ = false;
        sha256_round(word_, value);
    }
    if (++round_ == rounds()) ++blocks_;
}

uint32_t HashEngine::data_out() {
    if (mode_ == kIdle) {
        flag("DATAOUT read while no algorithm is selected");
        return 0;
    }
    if (round_ < rounds()) {
        flag("DATAOUT read before the last round");
        return 0;
    }
    if (read_ == words()) {
        flag("DATAOUT read past the last state word");
        return 0;
    }
    return v_[read_++];
}

void HashEngine::sha1_round(uint32_t w) {
    auto& [a, b, c, d, e, f, g, h] = v_;
    (void)f, (void)g, (void)h;
    uint32_t t = std::rotl(a, 5) + sha1_f(round_, b, c, d) + e + w;
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = t;
}

void HashEngine::sha256_round(uint32_t w, uint32_t k) {
    auto& [a, b, c, d, e, f, g, h] = v_;
    uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + s1 + ch + k + w;
    uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
}

}  // namespace trelvan::sim
