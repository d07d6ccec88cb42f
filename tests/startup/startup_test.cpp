// The reset path of an image, run on the board up to main: its static
// initialisers have run, in order, after .data, .bss and .ramfunc were set up.
#include <gtest/gtest.h>

#include <string>

#include "trelvan/sim/harness.h"

namespace {

using trelvan::sim::Harness;

constexpr const char* kImage = TRELVAN_FW_DIR "/tests/firmware/startup_test/startup_test.elf";

std::string read_string(Harness& h, const char* symbol) {
    auto bytes = h.read(h.sym(symbol), 16);
    return std::string(bytes.begin(), std::find(bytes.begin(), bytes.end(), uint8_t(0)));
}

TEST(StaticInitialisers, RunBeforeMainPreinitFirstThenByPriorityThenInLinkOrder) {
    Harness h(kImage);
    // P: .preinit_array; 1: C constructor(101); B: C++ object init_priority(200);
    // A: C++ object in the first file linked; c: C constructor in the second.
    EXPECT_EQ(read_string(h, "g_init_order"), "P1BAc");
}

TEST(StaticInitialisers, ConstructorsSeeDataAndRamfuncAlreadySetUp) {
    Harness h(kImage);
    for (const char* object : {"g_recorder", "g_early_recorder"}) {
        uint32_t at = h.sym(object);
        EXPECT_EQ(h.read32(at), 0x5EED1234u) << object << " ran before .data was copied";
        EXPECT_EQ(h.read32(at + 4), 42u) << object << " ran before .ramfunc was copied";
    }
}

}  // namespace
