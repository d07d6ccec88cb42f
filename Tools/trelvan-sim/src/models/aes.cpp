#include "aes.h"

#include <nettle/aes.h>

#include <string>

#include "rcc.h"
#include "trelvan/sim/board.h"

namespace trelvan::sim {

namespace {
constexpr uint32_t kTriggers = Aes::kCtrlStart | Aes::kCtrlKeyExpand;

uint32_t reverse_bytes(uint32_t w) { return __builtin_bswap32(w); }

// Word k of a block in the engine's order: bytes 4k..4k+3, first byte on top.
void words_to_bytes(const uint32_t* w, unsigned n, uint8_t* bytes) {
    for (unsigned k = 0; k < n; ++k)
        for (unsigned i = 0; i < 4; ++i) bytes[4 * k + i] = uint8_t(w[k] >> (24 - 8 * i));
}
uint32_t bytes_to_word(const uint8_t* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
}  // namespace

Aes::Aes(Board& board) : Peripheral(board, "AES", kBase, kSize) { reset(); }

void Aes::reset() {
    ctrl_ = state_ = ivin_ = 0;
    misc_.fill(0);
    datain_.fill(0);
    keyin_.fill(0);
    key_.fill(0);
    result_.fill(0);
    dataout_.fill(0);
    datain_count_ = keyin_count_ = dataout_index_ = key_bytes_ = 0;
    block_done_at_.reset();
    key_done_at_.reset();
    runs_ = key_expansions_ = 0;
    fault_.reset();
}

std::array<uint8_t, 16> Aes::crypt(const uint8_t* key, unsigned key_bytes, bool decrypt,
                                   const std::array<uint8_t, 16>& in) {
    std::array<uint8_t, 16> out{};
    switch (key_bytes) {
        case 16: {
            aes128_ctx c;
            if (decrypt) aes128_set_decrypt_key(&c, key), aes128_decrypt(&c, 16, out.data(), in.data());
            else aes128_set_encrypt_key(&c, key), aes128_encrypt(&c, 16, out.data(), in.data());
            break;
        }
        case 24: {
            aes192_ctx c;
            if (decrypt) aes192_set_decrypt_key(&c, key), aes192_decrypt(&c, 16, out.data(), in.data());
            else aes192_set_encrypt_key(&c, key), aes192_encrypt(&c, 16, out.data(), in.data());
            break;
        }
        case 32: {
            aes256_ctx c;
            if (decrypt) aes256_set_decrypt_key(&c, key), aes256_decrypt(&c, 16, out.data(), in.data());
            else aes256_set_encrypt_key(&c, key), aes256_encrypt(&c, 16, out.data(), in.data());
            break;
        }
        default: throw SimError("AES key of " + std::to_string(key_bytes) + " bytes");
    }
    return out;
}

bool Aes::clocked() { return rcc_of(board_).ahb_clock(kClockBit); }

uint32_t Aes::swap(uint32_t w) const { return (ctrl_ & kCtrlSwap) ? reverse_bytes(w) : w; }

// Work whose time is up is finished: its done bit rises.
void Aes::settle() {
    uint64_t now = board_.cycles();
    if (block_done_at_ && now >= *block_done_at_) {
        block_done_at_.reset();
        dataout_ = result_;
        dataout_index_ = 0;
        state_ |= kStateBlockDone;
    }
    if (key_done_at_ && now >= *key_done_at_) {
        key_done_at_.reset();
        state_ |= kStateKeyDone;
    }
}

uint32_t Aes::state() const {
    uint64_t now = board_.cycles();
    uint32_t s = state_;
    if (block_done_at_ && now >= *block_done_at_) s |= kStateBlockDone;
    if (key_done_at_ && now >= *key_done_at_) s |= kStateKeyDone;
    return s;
}

void Aes::inject(Fault fault) {
    if (fault.word < -1 || fault.word > 3) throw SimError("AES fault word must be -1 (all) or 0..3");
    fault_ = fault;
    fault_base_ = runs_;
}

void Aes::expand_key() {
    unsigned words = (ctrl_ & kCtrlKey256) ? 8 : (ctrl_ & kCtrlKey192) ? 6 : 4;
    if ((ctrl_ & kCtrlKey256) && (ctrl_ & kCtrlKey192)) flag("CTRL selects both 192- and 256-bit keys; 256 used");
    if (keyin_count_ != words)
        flag("key expansion with " + std::to_string(keyin_count_) + " words in KEYIN, " + std::to_string(words) +
             " expected");
    if (key_done_at_ || block_done_at_) flag("key expansion started while the engine is busy");
    words_to_bytes(keyin_.data(), words, key_.data());
    key_bytes_ = 4 * words;
    keyin_count_ = 0;
    keyin_.fill(0);
    state_ &= ~kStateKeyDone;
    key_done_at_ = board_.cycles() + kKeyCycles;
    ++key_expansions_;
}

void Aes::start_block() {
    if (key_bytes_ == 0) flag("block started with no key loaded");
    if (key_done_at_) flag("block started before the key expansion is done");
    if (block_done_at_) flag("block started while a block is running");
    if (datain_count_ != 4) flag("block started with " + std::to_string(datain_count_) + " words in DATAIN");
    std::array<uint8_t, 16> in{};
    words_to_bytes(datain_.data(), 4, in.data());
    std::array<uint8_t, 16> out{};
    if (key_bytes_ != 0) out = crypt(key_.data(), key_bytes_, ctrl_ & kCtrlDecrypt, in);
    for (unsigned k = 0; k < 4; ++k) result_[k] = bytes_to_word(&out[4 * k]);
    if (fault_ && runs_ - fault_base_ == fault_->run) {
        for (unsigned k = 0; k < 4; ++k)
            if (fault_->word < 0 || unsigned(fault_->word) == k) result_[k] ^= fault_->mask;
        fault_.reset();
    }
    ++runs_;
    datain_count_ = 0;
    state_ &= ~kStateBlockDone;
    block_done_at_ = board_.cycles() + kBlockCycles;
}

uint32_t Aes::read(uint32_t offset, unsigned size) {
    if (!clocked()) {
        flag("read while the engine clock (AHBENR bit 25) is off");
        return 0;
    }
    if (size != 4 || offset % 4) {
        flag("sub-word or unaligned read");
        return 0;
    }
    settle();
    switch (offset) {
        case kDatain:
        case kKeyin:
            flag("read of a write-only port");
            return 0;
        case kIvin: return ivin_;
        case kCtrl: return ctrl_;
        case kState: return state_;
        case kDataout: {
            if (block_done_at_) flag("DATAOUT read before the block is done");
            if (dataout_index_ >= 4) {
                flag("more than four DATAOUT reads for one block");
                dataout_index_ = 0;
            }
            return swap(dataout_[dataout_index_++]);
        }
        case kStartaddr:
        case kEndaddr:
        case kInidata:
        case kAddr: return misc_[(offset - kStartaddr) / 4];
        default:
            flag("read of unmodelled offset");
            return 0;
    }
}

void Aes::write(uint32_t offset, unsigned size, uint32_t value) {
    if (!clocked()) {
        flag("write while the engine clock (AHBENR bit 25) is off; ignored");
        return;
    }
    if (size != 4 || offset % 4) {
        flag("sub-word or unaligned write; ignored");
        return;
    }
    settle();
    switch (offset) {
        case kDatain:
            if (datain_count_ >= 4) {
                flag("more than four DATAIN words before start; ignored");
                return;
            }
            datain_[datain_count_++] = swap(value);
            return;
        case kKeyin:
            if (keyin_count_ >= 8) {
                flag("more than eight KEYIN words; ignored");
                return;
            }
            keyin_[keyin_count_++] = swap(value);
            return;
        case kIvin: ivin_ = value; return;
        case kCtrl:
            ctrl_ = value & ~kTriggers;
            if ((value & kTriggers) == kTriggers) flag("start and key expansion in one write");
            if (value & kCtrlKeyExpand) expand_key();
            if (value & kCtrlStart) start_block();
            return;
        case kState:
            // Done bits clear on a written 1; bit 2 holds what was written.
            state_ = (state_ & ~(value & (kStateBlockDone | kStateKeyDone)) & ~kStateChainEnd) |
                     (value & kStateChainEnd);
            return;
        case kDataout: flag("write to the read-only DATAOUT; ignored"); return;
        case kStartaddr:
        case kEndaddr:
        case kInidata:
        case kAddr: misc_[(offset - kStartaddr) / 4] = value; return;
        default: flag("write of unmodelled offset; ignored"); return;
    }
}

}  // namespace trelvan::sim
