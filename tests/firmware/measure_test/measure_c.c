// One C source built at -O0, -Og and -O2: how line and branch coverage from
// the line table reads at each level.
volatile int g_in[8] = {3, -1, 4, -1, 5, -9, 2, 6};
volatile int g_out;

__attribute__((noinline)) int clamp(int v, int lo, int hi)
{
    if (v < lo) {
        return lo;
    }
    return v > hi ? hi : v;
}

__attribute__((noinline)) int sum_positive(int n)
{
    int s = 0;
    for (int i = 0; i < n; ++i) {
        int v = g_in[i];
        if (v > 0) {
            s += v;
        }
    }
    return s;
}

__attribute__((noinline)) int unused_path(int v)
{
    return v * 3 + 1;
}

int (*volatile g_keep[])(int) = {unused_path};

int main(void)
{
    g_out = sum_positive(8);
    g_out = clamp(g_out, 0, 10) + clamp(-4, 0, 10) + clamp(5, 0, 10);
    return 0;
}
