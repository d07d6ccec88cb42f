// The cache suite calls the cache operations of the library directly; this
// table keeps every one of them in the image.
#include "System_Accelerate.h"

extern "C" __attribute__((used)) const void *const g_keep[] = {
    (const void *)&System_EnableIAccelerate,
    (const void *)&System_DisableIAccelerate,
    (const void *)&System_InvalidateIAccelerate,
    (const void *)&System_EnableDAccelerate,
    (const void *)&System_DisableDAccelerate,
    (const void *)&System_InvalidateDAccelerate,
    (const void *)&System_CleanDAccelerate,
    (const void *)&System_CleanInvalidateDAccelerate,
    (const void *)&System_InvalidateDAccelerate_by_Addr,
    (const void *)&System_CleanDAccelerate_by_Addr,
    (const void *)&System_CleanInvalidateDAccelerate_by_Addr,
};

int main(void) { return 0; }
