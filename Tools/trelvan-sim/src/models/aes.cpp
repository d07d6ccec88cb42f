/*
 * Emulates a register-driven AES engine that computes each result at once but reveals it after a
 * delay in board cycles. Writes gather words in s_ until a CTRL write expands the key or starts a
 * block, and the key has to be expanded first. start_block() leaves its output in s_.result with a
 * completion time. settle(), run ahead of each register read or write, moves that output to
 * s_.dataout and raises the done bit once the time is reached. Wrong sequences are reported
 * through flag().
 */
#include "aes.h"

#include <nettle/aes.h>

#include <cstddef>

#include <string>

#include "rcc.h"
#include "trelvan.h"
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

const Register<Aes> Aes::kRegisters[] = {
    {.offset = kDatain, .name = "DATAIN", .access = RegAccess::WriteOnly, .write = &Aes::write_datain},
    {.offset = kKeyin, .name = "KEYIN", .access = RegAccess::WriteOnly, .write = &Aes::write_keyin},
    {.offset = kIvin, .name = "IVIN"},
    {.offset = kCtrl, .name = "CTRL", .write = &Aes::write_ctrl},
    {.offset = kState, .name = "STATE", .read = &Aes::read_state, .write = &Aes::write_state},
    {.offset = kDataout, .name = "DATAOUT", .access = RegAccess::ReadOnly, .read = &Aes::read_dataout},
    {.offset = kStartaddr, .name = "STARTADDR"},
    {.offset = kEndaddr, .name = "ENDADDR"},
    {.offset = kInidata, .name = "INIDATA"},
    {.offset = kAddr, .name = "ADDR"},
};
// Ties the model's offsets to the device header's struct, so a layout mismatch at DATAOUT, ADDR or
// the total size stops the build.
static_assert(Aes::kDataout == offsetof(AES_TypeDef, DATAOUT) && Aes::kAddr == offsetof(AES_TypeDef, ADDR) &&
              Aes::kSize == sizeof(AES_TypeDef));
static_assert(Aes::kBase == AES_BASE && Aes::kClockBit == RCC_AHBENR_AES);

Aes::Aes(Board& board) : RegisterModel(board, "AES", kBase, kSize, kRegisters) { reset(); }

// Runs exactly one 16-byte block with no chaining. Decryption needs its own key setup, because
// nettle's AES uses a different round key schedule for each direction. Key lengths other than 16,
// 24 or 32 bytes throw.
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

// Null means no objection; otherwise the text is the reason. settle() does not look at the clock,
// so work already started still completes while it is off.
const char* Aes::refuses(const Register<Aes>&, bool) const {
    return rcc_of(board_).ahb_clock(kClockBit) ? nullptr : "the engine clock is off (AHBENR bit 25)";
}

uint32_t Aes::read(uint32_t offset, unsigned size) {
    settle();
    return RegisterModel::read(offset, size);
}

void Aes::write(uint32_t offset, unsigned size, uint32_t value) {
    settle();
    RegisterModel::write(offset, size, value);
}

// Looks at CTRL on each call, so changing the swap bit between two DATAIN writes affects just the
// later word. With the bit set, 0x00112233 becomes 0x33221100.
uint32_t Aes::swap(uint32_t w) const { return (reg(kCtrl) & kCtrlSwap) ? reverse_bytes(w) : w; }

// Work whose time is up is finished: its done bit rises.
void Aes::settle() {
    uint64_t now = board_.cycles();
    if (s_.block_done_at && now >= *s_.block_done_at) {
        s_.block_done_at.reset();
        // Until this copy, DATAOUT still holds the previous block's words, so a read during a run
        // cannot see the new result early.
        s_.dataout = s_.result;
        s_.dataout_index = 0;
        stored(kState) |= kStateBlockDone;
    }
    if (s_.key_done_at && now >= *s_.key_done_at) {
        s_.key_done_at.reset();
        stored(kState) |= kStateKeyDone;
    }
}

uint32_t Aes::state() const {
    uint64_t now = board_.cycles();
    uint32_t s = reg(kState);
    if (s_.block_done_at && now >= *s_.block_done_at) s |= kStateBlockDone;
    if (s_.key_done_at && now >= *s_.key_done_at) s |= kStateKeyDone;
    return s;
}

void Aes::inject(Fault fault) {
    if (fault.word < -1 || fault.word > 3) throw SimError("AES fault word must be -1 (all) or 0..3");
    s_.fault = fault;
    // Remembers the run count so that fault.run is relative. With 5 runs done and fault.run = 2,
    // the fault hits when s_.runs is 7, the third block from here.
    s_.fault_base = s_.runs;
}

void Aes::expand_key() {
    unsigned words = (reg(kCtrl) & kCtrlKey256) ? 8 : (reg(kCtrl) & kCtrlKey192) ? 6 : 4;
    if ((reg(kCtrl) & kCtrlKey256) && (reg(kCtrl) & kCtrlKey192)) flag("CTRL selects both 192- and 256-bit keys; 256 used");
    if (s_.keyin_count != words)
        flag("key expansion with " + std::to_string(s_.keyin_count) + " words in KEYIN, " + std::to_string(words) +
             " expected");
    if (s_.key_done_at || s_.block_done_at) flag("key expansion started while the engine is busy");
    // A word count that does not match is flagged, yet the key is still loaded. Four words with
    // the 192-bit setting give a 24-byte key whose last 8 bytes are zero, since KEYIN is cleared
    // after each expansion; surplus words are dropped.
    words_to_bytes(s_.keyin.data(), words, s_.key.data());
    s_.key_bytes = 4 * words;
    s_.keyin_count = 0;
    s_.keyin.fill(0);
    stored(kState) &= ~kStateKeyDone;
    s_.key_done_at = board_.cycles() + kKeyCycles;
    ++s_.key_expansions;
}

void Aes::start_block() {
    if (s_.key_bytes == 0) flag("block started with no key loaded");
    if (s_.key_done_at) flag("block started before the key expansion is done");
    if (s_.block_done_at) flag("block started while a block is running");
    if (s_.datain_count != 4) flag("block started with " + std::to_string(s_.datain_count) + " words in DATAIN");
    std::array<uint8_t, 16> in{};
    words_to_bytes(s_.datain.data(), 4, in.data());
    std::array<uint8_t, 16> out{};
    // Without a key the output stays all zero, but the run is still counted and timed. Key bytes
    // are usable from the moment expand_key() copies them, so a start during the expansion already
    // uses the new key.
    if (s_.key_bytes != 0) out = crypt(s_.key.data(), s_.key_bytes, reg(kCtrl) & kCtrlDecrypt, in);
    for (unsigned k = 0; k < 4; ++k) s_.result[k] = bytes_to_word(&out[4 * k]);
    // Compared before s_.runs goes up, so fault.run = 0 hits the first block after inject(). The
    // mask applies to state-order words, ahead of any swap in read_dataout(), and the fault is
    // then spent.
    if (s_.fault && s_.runs - s_.fault_base == s_.fault->run) {
        for (unsigned k = 0; k < 4; ++k)
            if (s_.fault->word < 0 || unsigned(s_.fault->word) == k) s_.result[k] ^= s_.fault->mask;
        s_.fault.reset();
    }
    ++s_.runs;
    // Only the count is reset. If the next start follows just two DATAIN writes, words 2 and 3 are
    // left over from this block.
    s_.datain_count = 0;
    stored(kState) &= ~kStateBlockDone;
    s_.block_done_at = board_.cycles() + kBlockCycles;
}

void Aes::write_datain(uint32_t&, uint32_t value) {
    if (s_.datain_count >= 4) return flag("more than four DATAIN words before start; ignored");
    s_.datain[s_.datain_count++] = swap(value);
}

void Aes::write_keyin(uint32_t&, uint32_t value) {
    if (s_.keyin_count >= 8) return flag("more than eight KEYIN words; ignored");
    s_.keyin[s_.keyin_count++] = swap(value);
}

void Aes::write_ctrl(uint32_t& v, uint32_t value) {
    // Stored before the triggers act, because expand_key() and start_block() take key size and
    // direction from reg(kCtrl). Writing 0x82 stores 0x80 and expands a 256-bit key.
    v = value & ~kTriggers;
    if ((value & kTriggers) == kTriggers) flag("start and key expansion in one write");
    // Expansion goes first, so when both triggers are set the block uses the new key, and
    // start_block() also flags that the expansion is not done.
    if (value & kCtrlKeyExpand) expand_key();
    if (value & kCtrlStart) start_block();
}

uint32_t Aes::read_state(uint32_t& v) { return v; }

// Done bits clear on a written 1; bit 2 holds what was written.
void Aes::write_state(uint32_t& v, uint32_t value) {
    // With v = 0x3, writing 0x5 clears block done, keeps key done and sets bit 2, giving 0x6.
    // write() settles first, so a done bit that has just come due can be cleared by this same
    // write.
    v = (v & ~(value & (kStateBlockDone | kStateKeyDone)) & ~kStateChainEnd) | (value & kStateChainEnd);
}

uint32_t Aes::read_dataout(uint32_t&) {
    if (s_.block_done_at) flag("DATAOUT read before the block is done");
    // A fifth read is flagged and starts again at word 0, which also keeps the index inside the
    // array.
    if (s_.dataout_index >= 4) {
        flag("more than four DATAOUT reads for one block");
        s_.dataout_index = 0;
    }
    return swap(s_.dataout[s_.dataout_index++]);
}

}  // namespace trelvan::sim
