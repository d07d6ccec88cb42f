// No eflash image is lost: `flash` killed at random points of its run and of
// its save, or failing to write (a file-size limit), leaves the file holding
// the old image or the new one, whole.
#include <gtest/gtest.h>

#include <random>

#include "cli_support.h"

using namespace robust_test;

namespace {

constexpr size_t kEflashBytes = 0x50000;

struct Tally {
    int trials = 0, old_image = 0, new_image = 0, lost = 0, temporaries = 0;
};

class EflashSafety : public ::testing::Test {
protected:
    Scratch s;
    std::string file = s / "e.bin";
    Bytes old_image = Bytes(kEflashBytes, 0xFF);
    Bytes new_image;

    std::vector<std::string> flash_args() { return {"flash", "--quiet", "--algo", kAlgo, "--eflash", file, kExample}; }

    void SetUp() override {
        write_file(file, old_image);
        Outcome o = run_sim(s, flash_args());
        ASSERT_EQ(o.status, 0) << o.err;
        new_image = read_file(file);
        ASSERT_NE(new_image, old_image);
        write_file(file, old_image);
    }

    // Classifies what a trial left, then puts the old image back.
    void settle(Tally& t) {
        ++t.trials;
        Bytes now = fs::exists(file) ? read_file(file) : Bytes{};
        if (now == old_image) ++t.old_image;
        else if (now == new_image) ++t.new_image;
        else ++t.lost;
        // A SIGKILL between creating the temporary file and the rename leaves it.
        for (const auto& entry : fs::directory_iterator(s.dir()))
            if (entry.path().filename().string().rfind(".e.bin.", 0) == 0) {
                ++t.temporaries;
                fs::remove(entry.path());
            }
        write_file(file, old_image);
    }
};

TEST_F(EflashSafety, AKillAnywhereLeavesTheOldOrTheNewImageWhole) {
    // Where the save happens: near the end of an undisturbed run.
    auto start = std::chrono::steady_clock::now();
    run_sim(s, flash_args());
    double run_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    write_file(file, old_image);

    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> anywhere(0, 1.2 * run_s), near_end(0.7 * run_s, 1.1 * run_s);
    Tally t;
    for (int i = 0; i < 40; ++i) {
        Spawn sp(flash_args());
        sp.kill_after_s = i % 2 ? anywhere(rng) : near_end(rng);
        run_sim(s, sp);
        settle(t);
    }
    std::printf("kill test: %d trials, %d old, %d new, %d lost, %d temporary files left by SIGKILL\n", t.trials,
                t.old_image, t.new_image, t.lost, t.temporaries);
    EXPECT_EQ(t.lost, 0);
    EXPECT_EQ(t.old_image + t.new_image, t.trials);
}

TEST_F(EflashSafety, AFailedWriteKeepsTheOldImageAndSaysWhy) {
    Tally t;
    for (rlim_t limit : {rlim_t(0), rlim_t(1), rlim_t(4096), rlim_t(kEflashBytes / 2), rlim_t(kEflashBytes - 1)}) {
        Spawn sp(flash_args());
        sp.file_size_limit = limit;
        Outcome o = run_sim(s, sp);
        EXPECT_TRUE(o.exited) << "limit " << limit;
        EXPECT_EQ(o.status, 2) << "limit " << limit << "\n" << o.err;
        if (limit >= 4096) {  // below that, the limit cuts the message too
            EXPECT_EQ(o.err_lines(), 1u) << o.err;
            EXPECT_NE(o.err.find("cannot write: File too large"), std::string::npos) << o.err;
        }
        settle(t);
    }
    std::printf("write-failure test: %d trials, %d old, %d new, %d lost\n", t.trials, t.old_image, t.new_image, t.lost);
    EXPECT_EQ(t.old_image, t.trials);
    EXPECT_EQ(t.temporaries, 0) << "a failed save removes its temporary file";
}

}  // namespace
