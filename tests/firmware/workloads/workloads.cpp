// Workloads of the side-by-side speed comparison with QEMU (make bench,
// Tools/trelvan-sim/bench/workload_bench.cpp): plain C as firmware is
// written, built for the board and for QEMU's mps2-an505 from this one source.
// Each wl_* function runs n passes and returns a checksum.
#include <stdint.h>
#include <string.h>

#include "../core_test/core_regs.h"

#ifndef WL_CORE_HZ
// Used only for the SysTick reload in wl_fp64: 64000000 / 1000 - 1 = 63999, one interrupt per
// millisecond if the core really runs at this rate.
#define WL_CORE_HZ 64000000u
#endif

extern "C" {

// Shared by the workloads that need data. Each sets its own seed first, so its checksum does not
// depend on what ran before.
static uint32_t g_seed;
static uint32_t rnd(void)
{
    // Linear congruential step modulo 2^32. The low bits of such a generator repeat quickly, so
    // the top 24 are returned: 0 to 0xFFFFFF.
    g_seed = g_seed * 1664525u + 1013904223u;
    return g_seed >> 8;
}

// ---- a state machine: a tokenizer over a text ------------------------------
static const char kText[] =
    "let x1 = 42 + foo(\"bar baz\", 7) ; // comment\n"
    "while (x1 > 0) { x1 = x1 - 3 ; print(\"tick\", x1) ; }\n"
    "if (y >= 10 && z != 0x1F) return \"done\" ; else y = y * 2 + 1 ;\n";

// The counters and sum run on over all passes; only the state starts afresh. Operator behaves like
// Space on the next character, so ">=" counts as two operators.
__attribute__((noinline)) uint32_t wl_state_machine(uint32_t n)
{
    enum State { Space, Word, Number, String, Comment, Operator };
    uint32_t words = 0, numbers = 0, strings = 0, ops = 0, sum = 0;
    for (uint32_t pass = 0; pass < n; ++pass) {
        State s = Space;
        for (const char *p = kText; *p; ++p) {
            char c = *p;
            switch (s) {
                case Space:
                case Operator:
                    if ((c >= 'a' && c <= 'z') || c == '_') { s = Word; ++words; }
                    else if (c >= '0' && c <= '9') { s = Number; ++numbers; sum += uint32_t(c - '0'); }
                    else if (c == '"') { s = String; ++strings; }
                    else if (c == '/' && p[1] == '/') s = Comment;
                    else if (c == ' ' || c == '\n') s = Space;
                    else { s = Operator; ++ops; }
                    break;
                case Word:
                    // Stepping back cancels the loop's ++p, so the character that ended the word
                    // is looked at again as the start of a token. Number does the same.
                    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) { s = Space; --p; }
                    break;
                case Number:
                    if ((c >= '0' && c <= '9') || c == 'x' || (c >= 'A' && c <= 'F')) sum = sum * 3 + uint32_t(c);
                    else { s = Space; --p; }
                    break;
                case String:
                    // No step back here: the closing quote read again would open a new string.
                    if (c == '"') s = Space;
                    else sum += uint32_t(c);
                    break;
                case Comment:
                    if (c == '\n') s = Space;
                    break;
            }
        }
    }
    return words ^ numbers << 8 ^ strings << 16 ^ ops << 24 ^ sum;
}

// ---- an integer matrix multiply ------------------------------------------------
enum { kDim = 16 };
static int32_t g_a[kDim][kDim], g_b[kDim][kDim], g_c[kDim][kDim];

__attribute__((noinline)) uint32_t wl_matmul(uint32_t n)
{
    g_seed = 1;
    for (int i = 0; i < kDim; ++i)
        for (int j = 0; j < kDim; ++j) {
            // Entries lie in -2048..2047, so a sum of 16 products is at most 16 * 2^22 = 2^26 in
            // size and fits int32_t.
            g_a[i][j] = int32_t(rnd() & 0xFFF) - 2048;
            g_b[i][j] = int32_t(rnd() & 0xFFF) - 2048;
        }
    uint32_t check = 0;
    for (uint32_t pass = 0; pass < n; ++pass) {
        for (int i = 0; i < kDim; ++i)
            for (int j = 0; j < kDim; ++j) {
                int32_t acc = 0;
                for (int k = 0; k < kDim; ++k) acc += g_a[i][k] * g_b[k][j];
                g_c[i][j] = acc;
            }
        // Samples one cell per pass: (0,0), (1,7), (2,14), (3,5) and so on. The increment below
        // changes the input of the next pass, so the passes are not all the same multiply.
        check += uint32_t(g_c[pass % kDim][(pass * 7) % kDim]);
        g_a[pass % kDim][0] += 1;
    }
    return check;
}

// ---- a table-driven decoder: variable-length codes -----------------------------
// Each code word is read MSB first; an 8-bit peek indexes a table of
// (length, symbol), as prefix-code decoders do.
static uint8_t g_stream[512];
static uint16_t g_table[256];  // length << 8 | symbol

__attribute__((noinline)) uint32_t wl_decoder(uint32_t n)
{
    // Symbols 0-3 take 2 bits, 4-11 take 4, 12-27 take 6, 28-91 take 8.
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t len, sym;
        if (v < 0x40) len = 2, sym = v >> 6;
        else if (v < 0xC0) len = v < 0x80 ? 2 : 4, sym = v < 0x80 ? v >> 6 : 4 + ((v >> 4) & 7);
        else if (v < 0xF0) len = 6, sym = 12 + ((v >> 2) & 15);
        else len = 8, sym = 28 + (v & 63);
        // Every index that begins with a code word holds that code's entry, whatever bits follow:
        // 0x90 to 0x9F all give length 4, symbol 5.
        g_table[v] = uint16_t(len << 8 | sym);
    }
    g_seed = 7;
    for (uint32_t i = 0; i < sizeof g_stream; ++i) g_stream[i] = uint8_t(rnd());
    uint32_t check = 0;
    for (uint32_t pass = 0; pass < n; ++pass) {
        uint32_t bitpos = 0, hist = 0;
        // Keeps the two-byte read inside the stream: bitpos is at most 4079 here, so the bytes
        // read are at most 509 and 510.
        while (bitpos + 16 < sizeof g_stream * 8) {
            uint32_t byte = bitpos >> 3, shift = bitpos & 7;
            // Takes the 8 bits from bitpos on out of a 16-bit window. At bitpos 13, byte is 1 and
            // shift 5; the window moves right by 3, leaving stream bits 13 to 20.
            uint32_t peek = ((uint32_t(g_stream[byte]) << 8 | g_stream[byte + 1]) >> (8 - shift)) & 0xFF;
            uint16_t e = g_table[peek];
            // Only the code's own length is consumed, and it is at least 2, so the loop always
            // advances.
            bitpos += e >> 8;
            hist = hist * 31 + (e & 0xFF);
        }
        // The stream never changes, so hist is equal in each pass; without adding pass, two passes
        // would cancel in the XOR.
        check ^= hist + pass;
    }
    return check;
}

// ---- a CRC: CRC-16/CCITT, bit by bit, and CRC-32 by a table ---------------------------
static uint32_t g_crc_table[256];
static uint8_t g_crc_data[1024];

__attribute__((noinline)) uint32_t wl_crc(uint32_t n)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Low bit first, with the polynomial reflected. Index 128 shifts down to 1 in seven steps,
        // and the eighth gives 0xEDB88320.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        g_crc_table[i] = c;
    }
    g_seed = 3;
    for (uint32_t i = 0; i < sizeof g_crc_data; ++i) g_crc_data[i] = uint8_t(rnd());
    uint32_t check = 0;
    for (uint32_t pass = 0; pass < n; ++pass) {
        uint32_t crc32 = ~0u;
        uint16_t crc16 = 0xFFFF;
        for (uint32_t i = 0; i < sizeof g_crc_data; ++i) {
            uint8_t b = g_crc_data[i];
            crc32 = g_crc_table[(crc32 ^ b) & 0xFF] ^ (crc32 >> 8);
            // The bitwise CRC takes eight steps per byte, so it covers only the first 128 bytes.
            // It works from the top bit, hence the byte enters at bits 8 to 15.
            if (i < 128) {
                crc16 ^= uint16_t(b << 8);
                for (int k = 0; k < 8; ++k) crc16 = (crc16 & 0x8000) ? uint16_t(crc16 << 1 ^ 0x1021) : uint16_t(crc16 << 1);
            }
        }
        check ^= ~crc32 + crc16;
        // Alters one byte for the next pass; a pass number that is a multiple of 256 leaves it as
        // it was.
        g_crc_data[pass % sizeof g_crc_data] ^= uint8_t(pass);
    }
    return check;
}

// ---- a sort: quicksort of 256 values, insertion sort below 12 -----------------------
static int32_t g_sort[256];

// Both bounds are inclusive; an empty or one-element range is left alone. j is checked against lo
// before a[j] is read.
static void insertion(int32_t *a, int lo, int hi)
{
    for (int i = lo + 1; i <= hi; ++i) {
        int32_t v = a[i];
        int j = i - 1;
        while (j >= lo && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = v;
    }
}

static void quicksort(int32_t *a, int lo, int hi)
{
    // Up to 13 elements (hi - lo of 12) go to the insertion sort.
    while (hi - lo > 12) {
        // Copied by value, since the swaps may move the element. The scans need no bounds check:
        // the pivot stops the first ones, and elements already swapped stop the later ones.
        int32_t pivot = a[(lo + hi) / 2];
        int i = lo, j = hi;
        while (i <= j) {
            while (a[i] < pivot) ++i;
            while (a[j] > pivot) --j;
            // Equality matters: when the indices meet, both must still step past each other or the
            // loop would not end.
            if (i <= j) {
                int32_t t = a[i];
                a[i] = a[j];
                a[j] = t;
                ++i;
                --j;
            }
        }
        // Recurses into the smaller part and loops on the larger, so each nested call gets at most
        // half the range and the stack stays shallow even with poor pivots.
        if (j - lo < hi - i) {
            quicksort(a, lo, j);
            lo = i;
        } else {
            quicksort(a, i, hi);
            hi = j;
        }
    }
    insertion(a, lo, hi);
}

__attribute__((noinline)) uint32_t wl_sort(uint32_t n)
{
    uint32_t check = 0;
    g_seed = 11;
    for (uint32_t pass = 0; pass < n; ++pass) {
        // Seeded once before the loop, so each pass sorts new values, from -2^23 to 2^23 - 1.
        for (int i = 0; i < 256; ++i) g_sort[i] = int32_t(rnd()) - (1 << 23);
        quicksort(g_sort, 0, 255);
        check += uint32_t(g_sort[pass & 255]) ^ uint32_t(g_sort[255 - (pass & 255)]);
    }
    return check;
}

// ---- double-precision math with SysTick at 1 kHz --------------------------------
volatile uint32_t g_wl_ticks;
void SysTick_Handler(void) { g_wl_ticks = g_wl_ticks + 1; }

__attribute__((noinline)) uint32_t wl_fp64(uint32_t n)
{
    SYST_RVR = WL_CORE_HZ / 1000 - 1;
    SYST_CVR = 0;
    // Enable, interrupt and core clock bits; written last, once reload and counter are set. The
    // ticks interrupt the arithmetic but stay out of the checksum.
    SYST_CSR = 7;
    double sum = 0;
    for (uint32_t pass = 0; pass < n; ++pass) {
        double a = 1.0 + pass * 0.001, b = -3.5, c = -0.75, d = 2.0;
        double r = 4.0;
        for (int it = 0; it < 12; ++it) {
            // Newton's method on a cubic, by Horner's scheme. In pass 0, r = 4 gives f = 7 and df
            // = 19.25, so the next r is about 3.636.
            double f = ((a * r + b) * r + c) * r + d, df = (3 * a * r + 2 * b) * r + c;
            if (df == 0) break;
            r -= f / df;
        }
        sum += r;
    }
    SYST_CSR = 0;
    uint64_t bits;
    memcpy(&bits, &sum, 8);
    // Folds the exact bit pattern, so even a last-bit rounding difference in sum changes the
    // checksum.
    return uint32_t(bits ^ (bits >> 32));
}

// The operation goes in r0 and its argument in r1, and the host's answer returns in r0. The memory
// clobber is needed because the host reads and writes buffers behind the compiler's back.
static int semihost(uint32_t op, const void *arg)
{
    register uint32_t r0 __asm("r0") = op;
    register const void *r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return (int)r0;
}

volatile uint32_t g_wl_result;  // so that no call is left out

// On QEMU: the command line names the workload (its first letter) and the pass count.
int main(void)
{
    // Static, hence zero-filled, and offered one byte short, so the text stays terminated.
    static char cmd[64];
    uint32_t block[2] = {(uint32_t)cmd, sizeof cmd - 1};
    if (semihost(0x15, block) == 0) {  // SYS_GET_CMDLINE
        uint32_t n = 0;
        const char *p = cmd;
        while (*p && *p != ' ') ++p;
        while (*p == ' ') ++p;
        // "matmul 200" gives case 'm' with n = 200. Without digits n is 0 and the workload does no
        // passes.
        for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + uint32_t(*p - '0');
        core_enable_fpu();
        switch (cmd[0]) {
            case 's': g_wl_result = wl_state_machine(n); break;
            case 'm': g_wl_result = wl_matmul(n); break;
            case 'd': g_wl_result = wl_decoder(n); break;
            case 'c': g_wl_result = wl_crc(n); break;
            case 'q': g_wl_result = wl_sort(n); break;
            case 'f': g_wl_result = wl_fp64(n); break;
        }
    }
    // The exit reason is passed as the argument itself, not as a pointer to a block.
    semihost(0x18, (const void *)0x20026);  // SYS_EXIT, ADP_Stopped_ApplicationExit
    for (;;) {
    }
}

}  // extern "C"

// Refers to each workload by address; a new one needs an entry here as well as a case in main.
extern "C" __attribute__((used)) const void *const g_keep[] = {
    (const void *)&wl_state_machine, (const void *)&wl_matmul, (const void *)&wl_decoder,
    (const void *)&wl_crc,           (const void *)&wl_sort,   (const void *)&wl_fp64,
};
