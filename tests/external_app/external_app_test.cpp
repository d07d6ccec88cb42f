// An application built outside the kit as README.md says gets the kit's
// drivers as the kit builds them, whatever its own build type: one SHA-256
// block costs the same instructions on the board as in the kit's own build.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "trelvan/sim/harness.h"

namespace {

using trelvan::sim::Harness;

// Instructions of HAL_SHA256_Hash over one 64-byte block (the block and the
// padding block) in the image.
uint64_t sha256_block_instructions(const std::string& elf) {
    Harness h(elf);
    std::vector<uint8_t> block(64);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + 1);
    uint32_t msg = h.alloc_bytes(block);
    uint32_t digest = h.alloc(32);
    h.call("HAL_SHA256_Hash", {msg, 64, digest});
    return h.last_instructions();
}

class ExternalApp : public testing::TestWithParam<const char*> {};

TEST_P(ExternalApp, Sha256BlockCostsWhatItCostsInTheKitsOwnBuild) {
    uint64_t kit = sha256_block_instructions(TRELVAN_FW_DIR "/tests/firmware/sha_test/sha_test.elf");
    uint64_t app = sha256_block_instructions(std::string(EXTERNAL_APP_WORK "/") + GetParam() + "/sha_check.elf");
    std::printf("SHA-256 of a 64-byte block: %llu instructions in the %s build of the application, %llu in the kit's own\n",
                (unsigned long long)app, GetParam(), (unsigned long long)kit);
    EXPECT_NEAR(double(app), double(kit), 0.03 * double(kit));
}

INSTANTIATE_TEST_SUITE_P(BuildTypes, ExternalApp, testing::Values("default", "Debug", "installed"));

}  // namespace
