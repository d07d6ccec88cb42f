// The example application: APP_Test's report with and without eflash faults,
// and main's five runs and idle lines on the console of the whole image.
#include <regex>

#include "example_fixture.h"

namespace example {
namespace {

// 0x10000 is 65536 and 20480 bytes are 20 KB, the figures that appear in the title below.
constexpr uint32_t kBase = 0x10000, kSize = 20480;

const std::string kTitle = "\r\neflash test,addr:65536, size : 20 KB\r\n";
const std::string kBanner =
    "\r\n\r\n====== TRELVAN MCU is runing ======\r\nSysCoreClk: 120000000Hz, HCLK:120000000Hz\r\n"
    "PCLK1:60000000Hz, PCLK2:60000000Hz\r\n\r\n";

// Timing lines carry the measured milliseconds; compare them as "N".
std::string without_times(const std::string& text) {
    // Digits are replaced just where they stand between "time:" and " ms", so offsets and byte
    // values in the error lines are still compared exactly.
    return std::regex_replace(text, std::regex("time:[0-9]+ ms"), "time:N ms");
}

std::string passing_report() {
    return kTitle +
           "erase time:N ms\r\nerase ok\r\nprogram time:N ms\r\nread time:N ms\r\nprogram ok\r\n"
           "backup erase program time:N ms\r\nread time:N ms\r\nbackup erase program ok\r\n";
}

// The cast keeps the low byte, so the pattern repeats every 256 bytes. Index 5 gives 0x6B, index
// 16 gives 0x76, and index 1000 gives 0x4E.
uint8_t first_pattern(uint32_t i) { return uint8_t(i + 0x66); }

struct AppCase {
    const char* name;
    // Applied to the eflash model after bring-up and before APP_Test runs.
    std::function<void(Efc&)> fault;
    std::string report;
};

void PrintTo(const AppCase& c, std::ostream* os) { *os << c.name; }

// Builds the lines for consecutive offsets that all read back the same value. The longest possible
// line has 44 characters, so the buffer of 64 does not truncate it.
std::string error_lines(uint32_t first, uint32_t count, uint8_t read) {
    std::string out;
    char line[64];
    for (uint32_t i = first; i < first + count; ++i) {
        std::snprintf(line, sizeof line, "error offset:%u,read:%02x,should:%02x,\r\n", i, read, first_pattern(i));
        out += line;
    }
    return out;
}

std::vector<AppCase> app_cases() {
    // This ends with the read time because the mismatch lines, which differ from case to case,
    // follow directly after it.
    const std::string program_failed = "program time:N ms\r\nprogram operation fail\r\nread time:N ms\r\n";
    const std::string backup_failed =
        "backup erase program time:N ms\r\nbackup erase program operation fail\r\nread time:N ms\r\n"
        "backup erase program check fail\r\n";
    // A byte stuck at 0xFF looks erased, so those cases still report "erase ok" and fail at
    // programming. A byte left at 0x00 already fails the erase check. With 150 bad bytes the
    // report lists 101 of them, offsets 1000 to 1100, and then goes on to the check result.
    return {
        {"Passing", [](Efc&) {}, passing_report()},
        {"OneBadByteAtIndex5", [](Efc& e) { e.stick_byte(kBase + 5, 0xFF); },
         kTitle + "erase time:N ms\r\nerase ok\r\n" + program_failed + "error offset:5,read:ff,should:6b,\r\n" +
             "program check fail\r\n" + backup_failed},
        {"HundredFiftyBadBytes",
         [](Efc& e) {
             // The first pattern is 0xFF at indexes that are 153 modulo 256. None of 1000 to 1149
             // is, so each of these bytes is a real mismatch.
             for (uint32_t i = 0; i < 150; ++i) e.stick_byte(kBase + 1000 + i, 0xFF);
         },
         kTitle + "erase time:N ms\r\nerase ok\r\n" + program_failed + error_lines(1000, 101, 0xFF) +
             "program check fail\r\n" + backup_failed},
        {"EraseLeavesAZero", [](Efc& e) { e.erase_leaves(kBase + 16, 0x00); },
         kTitle + "erase time:N ms\r\nerase operation fail\r\nerase check fail\r\n" + program_failed +
             "error offset:16,read:00,should:76,\r\nprogram check fail\r\n" + backup_failed},
    };
}

class AppTest : public ::testing::TestWithParam<AppCase> {};

TEST_P(AppTest, ReportsWhatTheEflashHolds) {
    Harness h(test_elf());
    bring_up(h);
    GetParam().fault(*h.board().find<Efc>());
    h.call("APP_Test", {}, 200'000'000);
    EXPECT_EQ(without_times(h.board().console()), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppTest, ::testing::ValuesIn(app_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The second pattern is the index minus 0x37, kept to a byte: index 0 holds 0xC9 and index 0x37
// holds 0. The bytes just outside the region must still read as erased.
TEST(AppTest, LeavesTheSecondPatternInTheRegion) {
    Harness h(test_elf());
    bring_up(h);
    h.call("APP_Test", {}, 200'000'000);
    auto flash = h.board().eflash();
    for (uint32_t i = 0; i < kSize; ++i) ASSERT_EQ(flash[kBase + i], uint8_t(i - 0x37)) << i;
    EXPECT_EQ(flash[kBase - 1], 0xFF);
    EXPECT_EQ(flash[kBase + kSize], 0xFF);
}

// The milliseconds a timing line prints are the virtual time the call took.
TEST(AppTest, TickMeasuresTheEflashCallsAsTheyTake) {
    Harness h(test_elf());
    bring_up(h);
    uint32_t src = h.sym("g_txBuffer");
    struct Call { const char* fn; std::vector<uint32_t> args; double model_ms; };
    // The expected times follow from 2 ms per page and 10 us per word. The region is 40 pages of
    // 128 words: 80 ms to erase, 5120 words or 51.2 ms to program, and 40 * 3.28 = 131.2 ms for
    // both together.
    const std::vector<Call> calls = {
        {"HAL_EFLASH_Erase", {kBase, kSize}, 40 * 2.0},
        {"HAL_EFLASH_ProgramWords", {kBase, src, kSize / 4}, 5120 * 0.010},
        {"HAL_EFLASH_BackupEraseProgram", {kBase, src, kSize}, 40 * (2.0 + 128 * 0.010)},
    };
    for (const auto& c : calls) {
        uint32_t tick0 = h.call("HAL_GetTick");
        double t0 = h.board().seconds();
        uint32_t status = 0;
        if (c.args.size() == 2) status = h.call(c.fn, {c.args[0], c.args[1]}, 200'000'000);
        else status = h.call(c.fn, {c.args[0], c.args[1], c.args[2]}, 200'000'000);
        double ms = (h.board().seconds() - t0) * 1000;
        uint32_t ticks = h.call("HAL_GetTick") - tick0;
        EXPECT_EQ(status, 0u) << c.fn;
        EXPECT_GE(ms, c.model_ms) << c.fn;
        // Up to 5 percent on top of the model's time is left for the firmware's own instructions.
        EXPECT_LT(ms, c.model_ms * 1.05) << c.fn;
        // Ticks are whole milliseconds and the two tick queries take time themselves, so the count
        // may differ from the exact time by a little over one.
        EXPECT_NEAR(double(ticks), ms, 1.5) << c.fn;
    }
}

// ---- the whole image ------------------------------------------------------------------

struct ExampleRun {
    std::string console;
    // Virtual time at which the count-down reaches "idle 0", the starting point for the first of
    // the endless intervals.
    double fifth_idle_s = 0;
    std::vector<double> endless_idle_s;  // idle 0, 1, 2 of the endless loop
    std::string after_fifth;
};

ExampleRun run_example() {
    Board b;
    b.load(ElfImage(example_elf()));
    b.reset();
    b.trace().enabled = false;
    b.set_time_limit(20);
    // The count-down prints idle 4 first, so the first "idle 0" marks the end of the fifth pass.
    b.stop_on_console("idle 0\r\n");
    ExampleRun r;
    RunResult first = b.run();
    EXPECT_EQ(first.reason, StopReason::ConsoleText) << first.message;
    r.console = b.console();
    r.fifth_idle_s = b.seconds();
    b.clear_console();  // the next stop needs the text printed anew
    // Each run resumes where the last one stopped, so the recorded times lie on one continuous
    // time line.
    for (const char* idle : {"idle 0\r\n", "idle 1\r\n", "idle 2\r\n"}) {
        b.stop_on_console(idle);
        RunResult next = b.run();
        EXPECT_EQ(next.reason, StopReason::ConsoleText) << idle << next.message;
        r.endless_idle_s.push_back(b.seconds());
    }
    r.after_fifth = b.console();
    return r;
}

// Both ends are allowed values, in whole milliseconds.
struct Range { int lo, hi; };

// One pass: its title, the eight lines of a passing run with their timings,
// and the idle line main prints after it.
void expect_pass(const std::vector<std::string>& lines, size_t at, int idle) {
    // The entries are used up in order, one for each "time:" line of the shape below. A line added
    // to one list needs its partner at the same place in the other.
    const std::vector<std::pair<std::string, Range>> timed = {
        {"erase time:", {80, 81}}, {"program time:", {51, 54}}, {"read time:", {0, 1}},
        {"backup erase program time:", {131, 136}}, {"read time:", {0, 1}}};
    const std::vector<std::string> shape = {
        "",           "eflash test,addr:65536, size : 20 KB", "erase time:", "erase ok", "program time:",
        "read time:", "program ok", "backup erase program time:", "read time:", "backup erase program ok",
        "idle " + std::to_string(idle)};
    ASSERT_LE(at + shape.size(), lines.size());
    size_t t = 0;
    for (size_t i = 0; i < shape.size(); ++i) {
        const std::string& line = lines[at + i];
        if (shape[i].find("time:") != std::string::npos) {
            // The label must stand at the very start of the line. A search anywhere would accept
            // "backup erase program time:" where "program time:" is due.
            ASSERT_EQ(line.rfind(shape[i], 0), 0u) << line;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, std::regex(".*time:([0-9]+) ms"))) << line;
            int ms = std::stoi(m[1]);
            EXPECT_GE(ms, timed[t].second.lo) << line;
            EXPECT_LE(ms, timed[t].second.hi) << line;
            ++t;
        } else {
            EXPECT_EQ(line, shape[i]);
        }
    }
}

TEST(ExampleImage, ConsoleShowsBannerFivePassesAndTheCountDown) {
    ExampleRun r = run_example();
    ASSERT_EQ(r.console.rfind(kBanner, 0), 0u) << r.console.substr(0, 200);
    auto lines = console_lines(r.console.substr(kBanner.size()));
    // Each of the five passes prints eleven lines, counting the empty one that the title's leading
    // line break produces.
    ASSERT_EQ(lines.size(), 5u * 11) << r.console;
    for (int pass = 0; pass < 5; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass + 1));
        // The idle number counts down: 4 after the first pass, 0 after the fifth.
        expect_pass(lines, size_t(pass) * 11, 4 - pass);
    }
    // "idle 0" with its line end is eight characters, and nothing may follow it in the captured
    // text.
    EXPECT_EQ(r.console.substr(r.console.size() - 8), "idle 0\r\n");
    // Then one idle line every two seconds, counting from 0 again.
    EXPECT_EQ(r.after_fifth, "idle 0\r\nidle 1\r\nidle 2\r\n");
    double previous = r.fifth_idle_s;
    for (double at : r.endless_idle_s) {
        EXPECT_NEAR(at - previous, 2.0, 0.003);
        previous = at;
    }
}

// The times are compared with no tolerance, so virtual time must not depend on the host's speed.
TEST(ExampleImage, TwoRunsAreByteIdentical) {
    ExampleRun a = run_example(), b = run_example();
    EXPECT_EQ(a.console, b.console);
    EXPECT_EQ(a.fifth_idle_s, b.fifth_idle_s);
}

}  // namespace
}  // namespace example
