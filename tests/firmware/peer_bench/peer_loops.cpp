// The loops of the side-by-side speed comparison (make bench): the same
// machine code on the board and, built for QEMU's mps2-an505 memory map, on
// QEMU. Each loop is hand-written so that both builds hold the same
// instructions; only the addresses in literal pools differ.
#include <stdint.h>

extern "C" {

// Register-only: 8 instructions per pass.
__attribute__((naked, noinline)) uint32_t peer_register_loop(uint32_t n)
{
    __asm volatile(
        "movs r1, #1\n movs r2, #2\n movs r3, #3\n"
        "1: adds r1, r1, r2\n eors r2, r2, r3\n add r3, r3, r1, lsl #1\n"
        "adds r1, r1, r2\n eors r2, r2, r3\n add r3, r3, r1, lsl #1\n"
        "subs r0, #1\n bne 1b\n"
        "eors r0, r1, r2\n eors r0, r0, r3\n bx lr");
}

// Load/store: per pass, copy 256 bytes word by word, then the CRC-32 of the
// copy byte by byte through a 256-entry table (2,372 instructions).
__attribute__((naked, noinline)) uint32_t peer_memory_loop_asm(uint32_t n, const uint32_t *src, uint32_t *dst,
                                                               const uint32_t *table)
{
    __asm volatile(
        "push {r4-r7, lr}\n mov r12, #-1\n"
        "1: movs r4, #0\n"
        "2: ldr r5, [r1, r4]\n str r5, [r2, r4]\n adds r4, #4\n cmp r4, #256\n bne 2b\n"
        "movs r4, #0\n"
        "3: ldrb r5, [r2, r4]\n eor r6, r12, r5\n and r6, r6, #0xFF\n ldr r6, [r3, r6, lsl #2]\n"
        "eor r12, r6, r12, lsr #8\n adds r4, #1\n cmp r4, #256\n bne 3b\n"
        "subs r0, #1\n bne 1b\n"
        "mvn r0, r12\n pop {r4-r7, pc}");
}

// Floating point: 6 FP operations and 2 of loop control per pass; the values
// stay bounded and normal.
__attribute__((naked, noinline)) uint32_t peer_fp_loop(uint32_t n)
{
    __asm volatile(
        "vmov.f32 s0, #1.0\n vmov.f32 s1, #0.5\n vmov.f32 s2, #0.5\n vmov.f32 s3, #0.25\n"
        "1: vadd.f32 s4, s0, s1\n vmul.f32 s0, s4, s2\n vmla.f32 s1, s0, s3\n vmul.f32 s1, s1, s2\n"
        "vsub.f32 s5, s0, s3\n vadd.f32 s0, s0, s5\n"
        "subs r0, #1\n bne 1b\n"
        "vmov r0, s0\n bx lr");
}

uint32_t g_peer_src[64], g_peer_dst[64], g_peer_crc_table[256];

void peer_setup(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        g_peer_crc_table[i] = c;
    }
    for (uint32_t i = 0; i < 64; ++i) g_peer_src[i] = i * 0x9E3779B9u;
}

uint32_t peer_memory_loop(uint32_t n) { return peer_memory_loop_asm(n, g_peer_src, g_peer_dst, g_peer_crc_table); }

static int semihost(uint32_t op, const void *arg)
{
    register uint32_t r0 __asm("r0") = op;
    register const void *r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return (int)r0;
}

// On QEMU: the command line names the loop (r, m or f) and its pass count.
int main(void)
{
    static char cmd[64];
    uint32_t block[2] = {(uint32_t)cmd, sizeof cmd - 1};
    uint32_t result = 0;
    if (semihost(0x15, block) == 0) {  // SYS_GET_CMDLINE
        uint32_t n = 0;
        const char *p = cmd;
        while (*p && *p != ' ') ++p;
        while (*p == ' ') ++p;
        for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + uint32_t(*p - '0');
        *(volatile uint32_t *)0xE000ED88 |= 0xFu << 20;  // CPACR: the FPU on
        __asm volatile("dsb\n isb");
        peer_setup();
        if (cmd[0] == 'r') result = peer_register_loop(n);
        if (cmd[0] == 'm') result = peer_memory_loop(n);
        if (cmd[0] == 'f') result = peer_fp_loop(n);
    }
    (void)result;
    semihost(0x18, (const void *)0x20026);  // SYS_EXIT, ADP_Stopped_ApplicationExit
    for (;;) {
    }
}

}  // extern "C"

extern "C" __attribute__((used)) const void *const g_keep[] = {
    (const void *)&peer_register_loop, (const void *)&peer_memory_loop, (const void *)&peer_fp_loop,
    (const void *)&peer_setup,
};
