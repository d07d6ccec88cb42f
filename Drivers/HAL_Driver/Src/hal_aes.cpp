// AES engine driver: key loading, single blocks, ECB/CBC chaining in
// software, and the fault-protected path that runs every block twice.
//
// Every operation exists for word buffers and for byte buffers of any
// alignment. Each is written once below as a template over a buffer policy
// (WordBuffer, ByteBuffer) and instantiated behind the C names.
#include "hal_aes.h"

#include "hal_hrng.h"
#include "hal_reg.h"

namespace {

// ---- Engine bits ----
constexpr uint32_t kCtrlStart = 1u << 0;
constexpr uint32_t kCtrlKeyExpand = 1u << 1;
constexpr uint32_t kCtrlDecrypt = 1u << 2;
constexpr uint32_t kCtrlSwap = 1u << 4;
constexpr uint32_t kCtrlKey192 = 1u << 6;
constexpr uint32_t kCtrlKey256 = 1u << 7;
constexpr uint32_t kCtrlProtect = 1u << 8;
constexpr uint32_t kCtrlProtectField = 0x7Fu << 9;
constexpr uint32_t kCtrlProtectFieldOne = 1u << 9;

constexpr uint32_t kStateBlockDone = 1u << 0;
constexpr uint32_t kStateKeyDone = 1u << 1;
constexpr uint32_t kStateChainEnd = 1u << 2;
// Acknowledgements are plain writes of these values.
constexpr uint32_t kAckBlock = 1u;
constexpr uint32_t kAckKey = 2u;

constexpr unsigned kBlockWords = 4;

// ---- Buffer policies: one element and word k of a block, read and written ----
struct WordBuffer {
    using Elem = uint32_t;
    static constexpr unsigned kPerBlock = 4;
    static uint32_t load(const Elem *p) { return *p; }
    static void store(Elem *p, uint32_t v) { *p = v; }
    static uint32_t get(const Elem *p, unsigned k) { return p[k]; }
    static void put(Elem *p, unsigned k, uint32_t v) { p[k] = v; }
};

// Bytes 4k..4k+3 form word k, least significant byte first; any alignment.
// Every access is a byte access, made through a volatile pointer: the
// compiler would otherwise merge four byte loads or stores into one word
// access at an unaligned address, a UsageFault once an application sets
// CCR.UNALIGN_TRP.
struct ByteBuffer {
    using Elem = uint8_t;
    static constexpr unsigned kPerBlock = 16;
    static uint32_t load(const Elem *p) { return *static_cast<const volatile Elem *>(p); }
    static void store(Elem *p, uint32_t v) { *static_cast<volatile Elem *>(p) = uint8_t(v); }
    static uint32_t get(const Elem *p, unsigned k)
    {
        p += 4 * k;
        return load(p) | load(p + 1) << 8 | load(p + 2) << 16 | load(p + 3) << 24;
    }
    static void put(Elem *p, unsigned k, uint32_t v)
    {
        p += 4 * k;
        store(p, v);
        store(p + 1, v >> 8);
        store(p + 2, v >> 16);
        store(p + 3, v >> 24);
    }
};

template <class Buf> using Ptr = typename Buf::Elem *;

// ---- Engine helpers ----
inline void engine_clock_on() { hal_set_bits(&RCC->AHBENR, RCC_AHBENR_AES); }
inline void engine_clock_off() { hal_clear_bits(&RCC->AHBENR, RCC_AHBENR_AES); }

inline void set_direction(uint8_t operation)
{
    if (operation == AES_DECRYPTION)
        hal_set_bits(&AES->CTRL, kCtrlDecrypt);
    else
        hal_clear_bits(&AES->CTRL, kCtrlDecrypt);
}

// Start the block already in DATAIN, wait for it, acknowledge it; DATAOUT
// then holds the result.
inline void run_engine()
{
    hal_set_bits(&AES->CTRL, kCtrlStart);
    while (!(AES->STATE & kStateBlockDone)) {
    }
    AES->STATE = kAckBlock;
}

inline void mark_chain_end() { hal_set_bits(&AES->STATE, kStateChainEnd); }

// ---- Key loading ----
template <class Buf> void set_key(const typename Buf::Elem *keyin, uint8_t key_len, uint8_t swap_en)
{
    engine_clock_on();
    AES->CTRL = 0;
    if (swap_en == AES_SWAP_ENABLE)
        hal_set_bits(&AES->CTRL, kCtrlSwap);
    unsigned words = 4;
    if (key_len == AES_KEY_192) {
        hal_set_bits(&AES->CTRL, kCtrlKey192);
        words = 6;
    } else if (key_len == AES_KEY_256) {
        hal_set_bits(&AES->CTRL, kCtrlKey256);
        words = 8;
    }
    for (unsigned k = 0; k < words; ++k)
        AES->KEYIN = Buf::get(keyin, k);
    hal_set_bits(&AES->CTRL, kCtrlKeyExpand);
    while (!(AES->STATE & kStateKeyDone)) {
    }
    AES->STATE = kAckKey;
    engine_clock_off();
}

// ---- One block ----
template <class Buf> inline void func(const typename Buf::Elem *in, Ptr<Buf> out, uint8_t mode)
{
    // All input words go in before the first output word is stored: in place works.
    for (unsigned k = 0; k < kBlockWords; ++k)
        AES->DATAIN = Buf::get(in, k);
    run_engine();
    for (unsigned k = 0; k < kBlockWords; ++k)
        Buf::put(out, k, AES->DATAOUT);
    if (mode == AES_CBC_MODE)
        mark_chain_end();
}

template <class Buf> void memory_copy(const typename Buf::Elem *src, Ptr<Buf> dst, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        Buf::store(dst + i, Buf::load(src + i));
}

template <class Buf> void cbc_mode_set(const typename Buf::Elem *p, uint8_t mode)
{
    if (mode != AES_CBC_MODE)
        return;
    REG_IV1 = Buf::get(p, 0);
    REG_IV2 = Buf::get(p, 1);
    REG_IV3 = Buf::get(p, 2);
    REG_IV4 = Buf::get(p, 3);
}

// XOR a block with the chaining value, in place.
template <class Buf> void xor_chain(Ptr<Buf> p)
{
    Buf::put(p, 0, Buf::get(p, 0) ^ REG_IV1);
    Buf::put(p, 1, Buf::get(p, 1) ^ REG_IV2);
    Buf::put(p, 2, Buf::get(p, 2) ^ REG_IV3);
    Buf::put(p, 3, Buf::get(p, 3) ^ REG_IV4);
}

// ---- Normal path ----
// One engine run per block, no copy and no call per block. The chaining value
// is carried in locals and stored to REG_IV1..4 once, after the last block.
enum class Chain { None, Encrypt, Decrypt };

template <class Buf, Chain C>
inline void normal_blocks(const typename Buf::Elem *in, Ptr<Buf> out, uint32_t block_len, uint32_t iv[4])
{
    for (; block_len != 0; --block_len) {
        // The whole input block is read before the output is written: in
        // place works, and the copy doubles as the next chaining value in
        // decryption.
        uint32_t w[4], r[4];
#pragma GCC unroll 4
        for (unsigned k = 0; k < kBlockWords; ++k)
            w[k] = Buf::get(in, k);
#pragma GCC unroll 4
        for (unsigned k = 0; k < kBlockWords; ++k) {
            if constexpr (C == Chain::Encrypt)
                AES->DATAIN = w[k] ^ iv[k];
            else
                AES->DATAIN = w[k];
        }
        run_engine();
#pragma GCC unroll 4
        for (unsigned k = 0; k < kBlockWords; ++k)
            r[k] = AES->DATAOUT;
#pragma GCC unroll 4
        for (unsigned k = 0; k < kBlockWords; ++k) {
            if constexpr (C == Chain::Decrypt) {
                Buf::put(out, k, r[k] ^ iv[k]);
                iv[k] = w[k];  // the ciphertext just consumed
            } else {
                Buf::put(out, k, r[k]);
                if constexpr (C == Chain::Encrypt)
                    iv[k] = r[k];  // the ciphertext just produced
            }
        }
        in += Buf::kPerBlock;
        out += Buf::kPerBlock;
    }
}

template <class Buf>
void crypt_normal(const typename Buf::Elem *in, Ptr<Buf> out, uint32_t block_len, uint8_t operation, uint8_t mode,
                  const typename Buf::Elem *iv)
{
    set_direction(operation);
    if (mode == AES_CBC_MODE) {
        cbc_mode_set<Buf>(iv, mode);
        uint32_t chain[4] = {REG_IV1, REG_IV2, REG_IV3, REG_IV4};
        if (operation == AES_DECRYPTION)
            normal_blocks<Buf, Chain::Decrypt>(in, out, block_len, chain);
        else
            normal_blocks<Buf, Chain::Encrypt>(in, out, block_len, chain);
        REG_IV1 = chain[0];
        REG_IV2 = chain[1];
        REG_IV3 = chain[2];
        REG_IV4 = chain[3];
    } else {
        normal_blocks<Buf, Chain::None>(in, out, block_len, nullptr);
    }
    mark_chain_end();
}

// ---- Protected path ----
// The comparisons read both copies through volatile pointers so that the
// second one is really executed after the second wait and not folded into
// the first.
template <class Buf> bool same_block(const typename Buf::Elem *a, const typename Buf::Elem *b)
{
    const volatile typename Buf::Elem *va = a;
    const volatile typename Buf::Elem *vb = b;
    for (unsigned i = 0; i < Buf::kPerBlock; ++i)
        if (va[i] != vb[i])
            return false;
    return true;
}

template <class Buf> uint32_t func_dfa(const typename Buf::Elem *in, Ptr<Buf> out, uint8_t mode)
{
    typename Buf::Elem temp_buffer[Buf::kPerBlock];
    uint8_t rnd;
    func<Buf>(in, out, mode);
    (void)HAL_HRNG_GetHrng(&rnd, 1);
    uint8_t delay_num = rnd & 0x0Fu;
    delay(delay_num);
    func<Buf>(in, temp_buffer, mode);
    if (!same_block<Buf>(out, temp_buffer))
        goto fail;
    delay_num = rnd >> 4;
    delay(delay_num);
    if (!same_block<Buf>(out, temp_buffer))
        goto fail;
    return AES_PASS;
fail:
    for (unsigned i = 0; i < Buf::kPerBlock; ++i)
        Buf::store(out + i, 0);
    return AES_FAIL;
}

// The engine reads every block from the private copy indata_bk; the next
// chaining value comes from indata_bk or from output already verified, so
// outdata may equal indata.
template <class Buf>
uint32_t crypt_security(const typename Buf::Elem *in, Ptr<Buf> out, uint32_t block_len, uint8_t operation,
                        uint8_t mode, const typename Buf::Elem *iv)
{
    constexpr unsigned n = Buf::kPerBlock;
    typename Buf::Elem indata_bk[n];
    set_direction(operation);
    hal_set_bits(&AES->CTRL, kCtrlProtect);
    hal_clear_bits(&AES->CTRL, kCtrlProtectField);
    hal_set_bits(&AES->CTRL, kCtrlProtectFieldOne);
    const typename Buf::Elem *src = in;
    Ptr<Buf> dst = out;
    if (block_len == 0)
        return AES_PASS;

    if (mode == AES_ECB_MODE) {
        for (uint32_t b = 0; b < block_len; ++b, src += n, dst += n) {
            memory_copy<Buf>(src, indata_bk, n);
            if (func_dfa<Buf>(indata_bk, dst, mode) != AES_PASS)
                return AES_FAIL;
        }
        return AES_PASS;
    }

    if (operation == AES_ENCRYPTION) {
        // Chain before the verified run, on the private copy.
        cbc_mode_set<Buf>(iv, mode);
        for (uint32_t b = 0;;) {
            memory_copy<Buf>(src, indata_bk, n);
            xor_chain<Buf>(indata_bk);
            if (func_dfa<Buf>(indata_bk, dst, mode) != AES_PASS)
                return AES_FAIL;
            if (++b == block_len)
                return AES_PASS;
            cbc_mode_set<Buf>(dst, mode);
            src += n;
            dst += n;
        }
    }

    // Decryption (and any operation other than 0 and 1 in chained mode):
    // chain after the verified run, on the output that passed.
    cbc_mode_set<Buf>(iv, mode);
    for (uint32_t b = 0;;) {
        memory_copy<Buf>(src, indata_bk, n);
        if (func_dfa<Buf>(indata_bk, dst, mode) != AES_PASS)
            return AES_FAIL;
        xor_chain<Buf>(dst);
        if (++b == block_len)
            return AES_PASS;
        // indata_bk still holds the ciphertext just consumed.
        cbc_mode_set<Buf>(indata_bk, mode);
        src += n;
        dst += n;
    }
}

template <class Buf>
uint32_t crypt(const typename Buf::Elem *in, Ptr<Buf> out, uint32_t block_len, uint8_t operation, uint8_t mode,
               const typename Buf::Elem *iv, uint32_t security_mode)
{
    uint32_t result = AES_PASS;
    engine_clock_on();
    if (security_mode == AES_NORMAL_MODE)
        crypt_normal<Buf>(in, out, block_len, operation, mode, iv);
    else
        result = crypt_security<Buf>(in, out, block_len, operation, mode, iv);
    engine_clock_off();
    return result;
}

}  // namespace

extern "C" {

uint32_t REG_IV1, REG_IV2, REG_IV3, REG_IV4;

// ---- Key loading and single blocks ----
void HAL_AES_SetKey(uint32_t *keyin, uint8_t key_len, uint8_t swap_en) { set_key<WordBuffer>(keyin, key_len, swap_en); }
void HAL_AES_SetKey_U8(uint8_t *keyin, uint8_t key_len, uint8_t swap_en) { set_key<ByteBuffer>(keyin, key_len, swap_en); }

void aes_func(uint32_t *indata, uint32_t *outdata, uint8_t mode) { func<WordBuffer>(indata, outdata, mode); }
void aes_func_u8(uint8_t *indata, uint8_t *outdata, uint8_t mode) { func<ByteBuffer>(indata, outdata, mode); }

// Kept out of line: the random waits of the protected path are calls of it.
__attribute__((noinline)) void delay(uint32_t count)
{
    volatile uint32_t n = count;
    while (n != 0)
        n = n - 1;
}

void aes_memory_copy(uint32_t *psrc, uint32_t *pdst, uint32_t len) { memory_copy<WordBuffer>(psrc, pdst, len); }
void aes_memory_copy_u8(uint8_t *psrc, uint8_t *pdst, uint32_t len) { memory_copy<ByteBuffer>(psrc, pdst, len); }

unsigned char ComputeRounds(unsigned long key_len)
{
    constexpr unsigned char rounds[] = {10, 12, 14};
    return key_len < 3 ? rounds[key_len] : 0;
}

unsigned char ComputeKC(unsigned long key_len)
{
    constexpr unsigned char words[] = {4, 6, 8};
    return key_len < 3 ? words[key_len] : 0;
}

void aes_cbc_mode_set(uint32_t *pdata, uint8_t mode) { cbc_mode_set<WordBuffer>(pdata, mode); }
void aes_cbc_mode_set_u8(uint8_t *pdata, uint8_t mode) { cbc_mode_set<ByteBuffer>(pdata, mode); }

// ---- Chaining modes and entry points ----
uint32_t HAL_AES_Crypt(uint32_t *indata, uint32_t *outdata, uint32_t block_len, uint8_t operation, uint8_t mode,
                       uint32_t *iv, uint32_t security_mode)
{
    return crypt<WordBuffer>(indata, outdata, block_len, operation, mode, iv, security_mode);
}

uint32_t HAL_AES_Crypt_U8(uint8_t *indata, uint8_t *outdata, uint32_t block_len, uint8_t operation, uint8_t mode,
                          uint8_t *iv, uint32_t security_mode)
{
    return crypt<ByteBuffer>(indata, outdata, block_len, operation, mode, iv, security_mode);
}

void aes_crypt_normal(uint32_t *indata, uint32_t *outdata, uint32_t block_len, uint8_t operation, uint8_t mode,
                      uint32_t *iv)
{
    crypt_normal<WordBuffer>(indata, outdata, block_len, operation, mode, iv);
}

void aes_crypt_normal_u8(uint8_t *indata, uint8_t *outdata, uint32_t block_len, uint8_t operation, uint8_t mode,
                         uint8_t *iv)
{
    crypt_normal<ByteBuffer>(indata, outdata, block_len, operation, mode, iv);
}

// ---- Fault-protected path ----
uint32_t aes_func_dfa(uint32_t *indata, uint32_t *outdata, uint8_t mode) { return func_dfa<WordBuffer>(indata, outdata, mode); }
uint32_t aes_func_dfa_u8(uint8_t *indata, uint8_t *outdata, uint8_t mode) { return func_dfa<ByteBuffer>(indata, outdata, mode); }

uint32_t aes_crypt_security(uint32_t *indata, uint32_t *outdata, uint32_t block_len, uint8_t operation, uint8_t mode,
                            uint32_t *iv)
{
    return crypt_security<WordBuffer>(indata, outdata, block_len, operation, mode, iv);
}

uint32_t aes_crypt_security_u8(uint8_t *indata, uint8_t *outdata, uint32_t block_len, uint8_t operation, uint8_t mode,
                               uint8_t *iv)
{
    return crypt_security<ByteBuffer>(indata, outdata, block_len, operation, mode, iv);
}

}  // extern "C"
