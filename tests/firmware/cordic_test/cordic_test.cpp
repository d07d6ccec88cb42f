// Test image of the CORDIC suite: keeps the 48 functions that the host tests
// call by name (nothing in the image calls them).
#include "hal_fau.h"

#define K(name) (const void *)&HAL_CORDIC_##name

extern "C" __attribute__((used)) const void *const g_keep[] = {
    K(CosSin_1), K(CosSin_2), K(CosSin_3), K(CosSin_4),
    K(CosSin_5), K(CosSin_6), K(CosSin_7), K(CosSin_8),
    K(AtanSqrt_1), K(AtanSqrt_2), K(AtanSqrt_3), K(AtanSqrt_4),
    K(AtanSqrt_5), K(AtanSqrt_6), K(AtanSqrt_7), K(AtanSqrt_8),
    K(CoshSinh_1), K(CoshSinh_2), K(CoshSinh_3), K(CoshSinh_4),
    K(CoshSinh_5), K(CoshSinh_6), K(CoshSinh_7), K(CoshSinh_8),
    K(Atanh_1), K(Atanh_2), K(Atanh_3), K(Atanh_4),
    K(Atanh_5), K(Atanh_6), K(Atanh_7), K(Atanh_8),
    K(Sqrt_1), K(Sqrt_2), K(Sqrt_3), K(Sqrt_4),
    K(Sqrt_5), K(Sqrt_6), K(Sqrt_7), K(Sqrt_8),
    K(Ln_1), K(Ln_2), K(Ln_3), K(Ln_4),
    K(Ln_5), K(Ln_6), K(Ln_7), K(Ln_8),
};

int main() { return 0; }
