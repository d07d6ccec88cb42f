// Functions the hostile-input suite calls on the virtual board: raw word
// stores and loads over an address range, as broken firmware makes them.
#include <stdint.h>

extern "C" {

int main(void)
{
    for (;;) {
    }
}

void store_words(uint32_t from, uint32_t to, uint32_t value)
{
    for (uint32_t a = from; a < to; a += 4) *(volatile uint32_t *)a = value;
}

uint32_t load_words(uint32_t from, uint32_t to)
{
    uint32_t sum = 0;
    for (uint32_t a = from; a < to; a += 4) sum += *(volatile uint32_t *)a;
    return sum;
}

// The functions the suite calls: roots of the section garbage collection.
extern __attribute__((used)) const void *const g_keep[] = {(const void *)store_words, (const void *)load_words};
}
