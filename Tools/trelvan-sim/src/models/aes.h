// AES engine (AES_BASE). Key expansion and block runs on nettle's AES.
//
// Register table (the board's choices are in docs/hardware-model.md):
//   0x00 DATAIN    write port: four words, then start
//   0x04 KEYIN     write port: 4, 6 or 8 words (CTRL bits 7:6), then expand
//   0x08 IVIN      stored, reads as written; the engine does no chaining
//   0x0C CTRL      bit 0 start and bit 1 key expansion: triggers, read 0;
//                  bit 2 decrypt, bit 4 byte swap, bit 6 192-bit key,
//                  bit 7 256-bit key; bit 8 and bits 15:9 protection settings
//                  and all other bits stored, read as written
//   0x10 STATE     bit 0 block done, bit 1 key done (write 1 to clear);
//                  bit 2 stored as written by every STATE write
//   0x14 DATAOUT   read port: four result words
//   0x18..0x24     STARTADDR, ENDADDR, INIDATA, ADDR: stored, read as written
// Word k of DATAIN/KEYIN/DATAOUT carries state bytes 4k..4k+3, most
// significant byte first; with the swap bit each word's bytes are reversed
// on the way in and out. A block takes kBlockCycles, a key expansion
// kKeyCycles of virtual time; the done bit rises when the work ends.
// Accesses while AHBENR bit 25 is clear have no effect and are flagged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "trelvan/sim/peripheral.h"

namespace trelvan::sim {

// A fault in one block run: its output words XORed with mask (word -1:
// every word).
struct AesFault {
    uint64_t run = 0;  // counted from the run that follows inject()
    int word = -1;
    uint32_t mask = 0xFFFFFFFFu;
};

struct AesState {
    std::array<uint32_t, 10> regs{};   // IVIN, CTRL, STATE and the four stored words
    std::array<uint32_t, 4> datain{};
    unsigned datain_count = 0;
    std::array<uint32_t, 8> keyin{};
    unsigned keyin_count = 0;
    std::array<uint8_t, 32> key{};     // expanded key's source
    unsigned key_bytes = 0;            // 0: no key loaded
    std::array<uint32_t, 4> result{};  // state-order words of the last block
    std::array<uint32_t, 4> dataout{};
    unsigned dataout_index = 0;
    std::optional<uint64_t> block_done_at, key_done_at;
    uint64_t runs = 0, key_expansions = 0;
    std::optional<AesFault> fault;
    uint64_t fault_base = 0;
};

class Aes : public RegisterModel<Aes, AesState> {
public:
    static constexpr uint32_t kBase = 0x50060000;
    static constexpr uint32_t kDatain = 0x00, kKeyin = 0x04, kIvin = 0x08, kCtrl = 0x0C, kState = 0x10;
    static constexpr uint32_t kDataout = 0x14, kStartaddr = 0x18, kEndaddr = 0x1C, kInidata = 0x20, kAddr = 0x24;
    static constexpr uint32_t kSize = 0x28;

    static constexpr uint32_t kCtrlStart = 1u << 0, kCtrlKeyExpand = 1u << 1, kCtrlDecrypt = 1u << 2;
    static constexpr uint32_t kCtrlSwap = 1u << 4, kCtrlKey192 = 1u << 6, kCtrlKey256 = 1u << 7;
    static constexpr uint32_t kStateBlockDone = 1u << 0, kStateKeyDone = 1u << 1, kStateChainEnd = 1u << 2;
    static constexpr uint32_t kClockBit = 1u << 25;

    static constexpr uint64_t kBlockCycles = 4;
    static constexpr uint64_t kKeyCycles = 8;

    using Fault = AesFault;

    explicit Aes(Board& board);
    // Work whose time is up is finished before any access sees the block.
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;

    // ---- Test access ----
    void inject(Fault fault);
    void clear_fault() { s_.fault.reset(); }
    bool fault_pending() const { return s_.fault.has_value(); }
    uint64_t runs() const { return s_.runs; }            // block runs since reset
    uint64_t key_expansions() const { return s_.key_expansions; }
    uint32_t ctrl() const { return reg(kCtrl); }
    uint32_t state() const;

    // The engine's own computation on state bytes, for the model's tests.
    static std::array<uint8_t, 16> crypt(const uint8_t* key, unsigned key_bytes, bool decrypt,
                                         const std::array<uint8_t, 16>& block);

private:
    static const Register<Aes> kRegisters[];
    const char* refuses(const Register<Aes>&, bool) const override;
    void write_datain(uint32_t&, uint32_t value);
    void write_keyin(uint32_t&, uint32_t value);
    void write_ctrl(uint32_t& v, uint32_t value);
    uint32_t read_state(uint32_t& v);
    void write_state(uint32_t& v, uint32_t value);
    uint32_t read_dataout(uint32_t&);
    void settle();
    void start_block();
    void expand_key();
    uint32_t swap(uint32_t w) const;
};

}  // namespace trelvan::sim
