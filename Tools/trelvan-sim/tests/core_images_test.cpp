// The core's test images from the command line: the scheduler on the board,
// and the same sources on the board and on QEMU's mps2-an505, which has the
// same Cortex-M33 core, where what both model of the core must agree (those
// skipped when qemu-system-arm is not installed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>

namespace {

const std::string kFw = TRELVAN_FW_DIR "/tests/firmware/";

struct Output {
    int status;
    std::string text;
};

class ScratchDir {
public:
    ScratchDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "trelvan-qemu-test.XXXXXX").string();
        if (!mkdtemp(templ.data())) throw std::runtime_error("cannot create a scratch directory");
        path_ = templ;
    }
    ~ScratchDir() { std::filesystem::remove_all(path_); }
    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs a shell command; returns its exit status and what it wrote to the
// given stream (1 stdout, 2 stderr).
Output run(const std::string& command, int stream) {
    ScratchDir dir;
    std::string out = dir.file("out"), err = dir.file("err");
    int rc = std::system((command + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(stream == 1 ? out : err)};
}

bool have_qemu() { return std::system("command -v qemu-system-arm >/dev/null 2>&1") == 0; }

// The board's console (semihosting to stdout) and QEMU's (semihosting to
// stderr), each bounded in time. QEMU counts instructions for its clock
// (-icount shift=0), so that its SysTick, like the board's, is the same
// from run to run.
Output on_board(const std::string& elf) {
    return run("timeout 60 " TRELVAN_SIM_EXE " run " + elf + " --time-limit 20", 1);
}
Output on_qemu(const std::string& elf) {
    return run("timeout 60 qemu-system-arm -M mps2-an505 -icount shift=0 -nographic -semihosting -kernel " + elf, 2);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

#define REQUIRE_QEMU() \
    if (!have_qemu()) GTEST_SKIP() << "qemu-system-arm is not installed (scripts/install-deps.sh installs it)"

TEST(QemuCrossCheck, CoreExceptionsAndFaultsAgree) {
    REQUIRE_QEMU();
    Output board = on_board(kFw + "core_test/core_test.elf");
    Output qemu = on_qemu(kFw + "core_test/core_test_an505.elf");
    ASSERT_EQ(board.status, 0) << board.text;
    ASSERT_EQ(qemu.status, 0) << qemu.text;
    auto b = lines(board.text), q = lines(qemu.text);
    ASSERT_EQ(b.size(), q.size()) << "board:\n" << board.text << "QEMU:\n" << qemu.text;
    ASSERT_GT(b.size(), 30u);
    for (size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b[i], q[i]);
}

const char kSchedulerReport[] =
    "scheduler: interleaving ABCABCABCABCABCABC\n"
    "scheduler: counter 18\n"
    "scheduler: thread A result 0x41712D00, FP registers intact after 6 of 6 waits, on its process stack in 6 of 6 rounds\n"
    "scheduler: thread B result 0x41D2A880, FP registers intact after 6 of 6 waits, on its process stack in 6 of 6 rounds\n"
    "scheduler: thread C result 0x42165D40, FP registers intact after 6 of 6 waits, on its process stack in 6 of 6 rounds\n"
    "scheduler: a SysTick pended inside a critical section waited for its end\n"
    "scheduler: all checks passed\n";

// Six rounds of each of three threads: 1.0, then x * 1.25 + n for thread n.
uint32_t expected_result(int n) {
    float acc = 1.0f;
    for (int i = 0; i < 6; ++i) acc = acc * 1.25f + float(n);
    uint32_t bits;
    std::memcpy(&bits, &acc, 4);
    return bits;
}

TEST(Scheduler, ThreadsOnTheProcessStackInterleaveRoundRobinWithTheirFpContext) {
    for (int n = 1; n <= 3; ++n) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", expected_result(n));
        EXPECT_NE(std::string(kSchedulerReport).find(hex), std::string::npos) << "thread " << n;
    }
    Output board = on_board(kFw + "scheduler/scheduler.elf");
    EXPECT_EQ(board.status, 0);
    EXPECT_EQ(board.text, kSchedulerReport);
}

TEST(QemuCrossCheck, SchedulerGivesTheSameThreadVisibleResults) {
    REQUIRE_QEMU();
    Output qemu = on_qemu(kFw + "scheduler/scheduler_an505.elf");
    EXPECT_EQ(qemu.status, 0);
    EXPECT_EQ(qemu.text, kSchedulerReport);
}

}  // namespace
