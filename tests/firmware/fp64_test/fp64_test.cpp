// Double-precision work on libgcc's soft-double routines (__aeabi_dmul and
// friends, full of IT blocks): an n-body integration and a cubic solver,
// run with SysTick off, at 1 kHz and every 101 cycles. main() prints each
// result; interrupts must not change them. The same source runs on QEMU's
// mps2-an505.
#include <stdint.h>
#include <string.h>

#include "../core_test/core_regs.h"

#ifndef FP64_CORE_HZ
#define FP64_CORE_HZ 64000000u
#endif

extern "C" {

volatile uint32_t g_ticks;

void SysTick_Handler(void)
{
    g_ticks = g_ticks + 1;
    // Leave the flags, and the registers the frame holds, other than they were.
    __asm volatile("movs r0, #0\n msr apsr_nzcvq, r0\n adds r0, r0, #0\n mov r12, r0" ::: "r0", "r12", "cc");
}

struct Body {
    double x, y, z, vx, vy, vz, m;
};

// Five bodies, leapfrog steps; the result mixes the final positions and the energy.
static double nbody(int steps)
{
    Body b[5] = {
        {0, 0, 0, 0, 0, 0, 39.47841760435743},
        {4.84, -1.16, -0.10, 0.606, 2.81, -0.02, 0.03769367487038949},
        {8.34, 4.12, -0.40, -1.01, 1.82, 0.008, 0.011286326131968767},
        {12.89, -15.11, -0.22, 1.08, 0.868, -0.01, 0.0017237240570597112},
        {15.37, -25.91, 0.17, 0.979, 0.594, -0.034, 0.0020336868699246304},
    };
    const double dt = 0.01;
    for (int s = 0; s < steps; ++s) {
        for (int i = 0; i < 5; ++i)
            for (int j = i + 1; j < 5; ++j) {
                double dx = b[i].x - b[j].x, dy = b[i].y - b[j].y, dz = b[i].z - b[j].z;
                double d2 = dx * dx + dy * dy + dz * dz;
                // the distance by Newton's iteration (no libm needed)
                double d = d2 > 1 ? d2 : 1;
                for (int k = 0; k < 24; ++k) d = 0.5 * (d + d2 / d);
                double mag = dt / (d2 * d);
                b[i].vx -= dx * b[j].m * mag;
                b[i].vy -= dy * b[j].m * mag;
                b[i].vz -= dz * b[j].m * mag;
                b[j].vx += dx * b[i].m * mag;
                b[j].vy += dy * b[i].m * mag;
                b[j].vz += dz * b[i].m * mag;
            }
        for (int i = 0; i < 5; ++i) {
            b[i].x += dt * b[i].vx;
            b[i].y += dt * b[i].vy;
            b[i].z += dt * b[i].vz;
        }
    }
    double e = 0;
    for (int i = 0; i < 5; ++i) e += b[i].x * 1e-3 + b[i].y * 1e-6 + 0.5 * b[i].m * (b[i].vx * b[i].vx + b[i].vy * b[i].vy);
    return e;
}

// Real roots of a x^3 + b x^2 + c x + d by Newton from several starts, summed.
static double cubic(int n)
{
    double sum = 0;
    for (int k = 1; k <= n; ++k) {
        double a = 1.0 + k * 0.125, bb = -3.5 + k * 0.01, c = -k * 0.75, d = 2.0 + k * 0.3;
        for (double x = -20.0; x <= 20.0; x += 10.0) {
            double r = x;
            for (int it = 0; it < 40; ++it) {
                double f = ((a * r + bb) * r + c) * r + d, df = (3 * a * r + 2 * bb) * r + c;
                if (df == 0) break;
                r -= f / df;
            }
            sum += r;
        }
    }
    return sum;
}

static void put(const char *s) { semihost_write0(s); }

static void put_hex64(double v)
{
    uint64_t u;
    memcpy(&u, &v, 8);
    char buf[19] = "0x";
    for (int i = 0; i < 16; ++i) buf[2 + i] = "0123456789ABCDEF"[(u >> (60 - 4 * i)) & 0xF];
    buf[18] = 0;
    put(buf);
}

int main(void)
{
    core_enable_fpu();
    struct Mode {
        const char *name;
        uint32_t load;  // 0: SysTick off
    };
    const Mode modes[] = {{"systick off", 0}, {"systick 1 kHz", FP64_CORE_HZ / 1000 - 1}, {"systick every 101 cycles", 100}};
    double first_n = 0, first_c = 0;
    bool same = true;
    for (const Mode &m : modes) {
        g_ticks = 0;
        if (m.load) {
            SYST_RVR = m.load;
            SYST_CVR = 0;
            SYST_CSR = 7;
        }
        double n = nbody(10), c = cubic(10);
        SYST_CSR = 0;
        if (&m == &modes[0]) {
            first_n = n;
            first_c = c;
        }
        same = same && memcmp(&n, &first_n, 8) == 0 && memcmp(&c, &first_c, 8) == 0;
        put("fp64 ");
        put(m.name);
        put(": nbody ");
        put_hex64(n);
        put(" cubic ");
        put_hex64(c);
        put(m.load ? (g_ticks ? " (interrupted)\n" : " (no tick came)\n") : "\n");
    }
    put(same ? "fp64: the same results with and without interrupts\n" : "fp64: results DIFFER with interrupts\n");
    semihost_exit(same ? 0 : 1);
    for (;;) {
    }
}
}
