// Static initialisers that the start-up must run before main: a
// .preinit_array entry, C++ global objects with constructors (one with an
// init priority) and, in startup_c.c, C constructor functions. Each records
// its tag in g_init_order; the object constructors also keep what they saw of
// .data and of code in SRAM, which the start-up sets up before them.
#include <stdint.h>
#include <stdio.h>

#include "startup_log.h"

extern "C" {

char g_init_order[16];  // .bss: cleared before the first initialiser runs
uint32_t g_data_word = 0x5EED1234u;
static unsigned g_init_count;

void init_record(char tag)
{
    if (g_init_count < sizeof g_init_order - 1) {
        g_init_order[g_init_count++] = tag;
    }
}

__attribute__((section(".ramfunc"), noinline)) uint32_t ramfunc_answer(void) { return 42; }

}  // extern "C"

namespace {

void preinit(void) { init_record('P'); }
__attribute__((section(".preinit_array"), used)) void (*const g_preinit_entry)(void) = preinit;

}  // namespace

struct Recorder {
    uint32_t data_seen;
    uint32_t ramfunc_result;
    explicit Recorder(char tag) : data_seen(g_data_word), ramfunc_result(ramfunc_answer()) { init_record(tag); }
};

extern "C" {
Recorder g_recorder('A');
Recorder g_early_recorder __attribute__((init_priority(200)))('B');
}

// Run on its own, the image shows what the constructors did and ends with
// status 0 when it is all as expected.
int main(void)
{
    bool seen = g_recorder.data_seen == 0x5EED1234u && g_recorder.ramfunc_result == 42;
    printf("static initialisers ran in the order %s, C++ object constructed: %s\r\n", g_init_order,
           seen ? "yes" : "no");
    return seen && __builtin_strcmp(g_init_order, "P1BAc") == 0 ? 0 : 1;
}
