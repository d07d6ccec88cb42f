// Semihosting: the console is the one file the firmware can open (":tt");
// the kit's console opens it and prints on the board and on QEMU.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "trelvan/sim/harness.h"

using namespace trelvan::sim;

namespace {

// Semihosting requests are tested at two levels. The first test builds each parameter block in
// target memory, passes it to semihost_call and compares the returned word, with the board's
// console text as a second witness for writes. The second runs whole images as child processes, on
// the simulator and on QEMU, and compares the text they print.
const std::string kElf = TRELVAN_FW_DIR "/tests/firmware/semihosting_test/semihosting_test";
constexpr uint32_t kSysOpen = 0x01, kSysClose = 0x02, kSysWrite = 0x05, kSysIsTty = 0x09;
constexpr uint32_t kFailed = 0xFFFFFFFF;

TEST(Semihosting, OnlyTheConsoleOpensAndOnlyItsHandlesTakeWrites) {
    Harness h(kElf + ".elf");
    uint32_t tt = h.alloc_bytes({':', 't', 't', 0});
    uint32_t other = h.alloc_bytes({'/', 'e', 't', 'c', '/', 'p', 'a', 's', 's', 'w', 'd', 0});
    uint32_t ttx = h.alloc_bytes({':', 't', 't', 'x', 0});
    struct Case {
        const char* what;
        uint32_t name, mode, len, handle;
    };
    // The mode picks the handle: 0 gives 0, 4 and 5 give 1, 8 gives 2, and 12 is refused. The
    // length must match the name exactly: 4 for :tt takes in the terminating zero and fails.
    const Case cases[] = {
        {":tt for reading", tt, 0, 3, 0},
        {":tt for writing", tt, 4, 3, 1},
        {":tt for writing, binary", tt, 5, 3, 1},
        {":tt for appending", tt, 8, 3, 2},
        {"a host file", other, 4, 11, kFailed},
        {"a host file for reading", other, 0, 11, kFailed},
        {":ttx", ttx, 4, 4, kFailed},
        {":tt with a length past its name", tt, 4, 4, kFailed},
        {":tt with a bad mode", tt, 12, 3, kFailed},
        {"a name outside memory", 0xE0000000, 4, 3, kFailed},
    };
    uint32_t block = h.alloc(16);
    for (const Case& c : cases) {
        h.write32(block, c.name);
        h.write32(block + 4, c.mode);
        h.write32(block + 8, c.len);
        EXPECT_EQ(h.call("semihost_call", {kSysOpen, block}), c.handle) << c.what;
    }
    Board& b = h.board();
    uint32_t text = h.alloc_bytes({'o', 'k', '\n'});
    struct Write {
        uint32_t handle, not_written;
        const char* console;
    };
    // The result is the number of bytes left unwritten, so 0 is success and 3 means that nothing
    // of the text went out. Handle 0 was opened for reading, and 7 was never handed out.
    for (const Write w : {Write{1, 0, "ok\n"}, Write{2, 0, "ok\n"}, Write{0, 3, ""}, Write{7, 3, ""}}) {
        b.clear_console();
        h.write32(block, w.handle);
        h.write32(block + 4, text);
        h.write32(block + 8, 3);
        EXPECT_EQ(h.call("semihost_call", {kSysWrite, block}), w.not_written) << "handle " << w.handle;
        EXPECT_EQ(b.console(), w.console) << "handle " << w.handle;
    }
    // Handle 3 is the first past the three that opening returns, so it tests the upper edge.
    for (uint32_t handle : {0u, 1u, 2u, 3u}) {
        h.write32(block, handle);
        EXPECT_EQ(h.call("semihost_call", {kSysIsTty, block}), handle <= 2 ? 1u : 0u) << handle;
        EXPECT_EQ(h.call("semihost_call", {kSysClose, block}), handle <= 2 ? 0u : kFailed) << handle;
    }
}

// Only standard output is captured. If the command cannot be started the result is empty, which
// fails the comparison with the expected report.
std::string output_of(const std::string& command) {
    std::string text;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        pclose(p);
    }
    return text;
}

const char kReport[] =
    "semihosting: standard output\nsemihosting: standard error\nsemihosting: every byte written\n";

TEST(Semihosting, KitConsoleOpensTtAndPrintsOnTheBoardAndOnQemu) {
    // Standard output and standard error of the firmware are both the console.
    EXPECT_EQ(output_of("timeout 20 " TRELVAN_SIM_EXE " run " + kElf + ".elf"), kReport);
    // The skip comes after the board's half, so that half is checked even without QEMU.
    if (std::system("command -v qemu-system-arm >/dev/null 2>&1") != 0) GTEST_SKIP() << "qemu-system-arm is not installed";
    // QEMU writes the console's standard error to its own standard error.
    std::string qemu = output_of("timeout 20 qemu-system-arm -M mps2-an505 -nographic -semihosting -kernel " + kElf +
                                 "_an505.elf 2>/dev/null");
    EXPECT_EQ(qemu, "semihosting: standard output\nsemihosting: every byte written\n");
}

}  // namespace
