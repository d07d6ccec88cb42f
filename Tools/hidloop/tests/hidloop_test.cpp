/*
 * Checks the search, the cycle count parser and whole runs against a scripted platform, without
 * hardware. A test sets up the fake's interfaces and device, calls FindHidDevice,
 * parse_cycle_count or run, and then compares the result, the printed text and the calls the fake
 * recorded. The global hidHandle is shared with the code under test, so the fixture resets it
 * before each test. Mistakes in how the platform is used do not stop a test by themselves; they
 * surface where expect_clean_protocol is called.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "hidloop/hidloop.h"

namespace trelvan::hidloop {
namespace {

using testing::FakeDevice;
using testing::FakeInterface;
using testing::FakePlatform;
using testing::matching;
using testing::other;
using testing::Reply;

constexpr int kNoHandle = -1;

std::vector<FakeInterface> others(int count) { return std::vector<FakeInterface>(count, other()); }

// The left side is taken by value, so it can be extended and returned without touching the
// caller's list. Cases use it to put a match behind a number of other devices.
std::vector<FakeInterface> operator+(std::vector<FakeInterface> a, const std::vector<FakeInterface> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class HidloopTest : public ::testing::Test {
protected:
    // A handle left by one test would otherwise still be there in the next, since the variable
    // outlives the fixture.
    void SetUp() override { hidHandle = 0; }

    // Comparing with an empty list, not just testing for emptiness, makes a failure print the
    // recorded messages.
    void expect_clean_protocol() { EXPECT_EQ(fake.violations, std::vector<std::string>{}); }

    // The framework builds a new fixture for each test, so counters and records start fresh.
    FakePlatform fake;
};

// ---------------------------------------------------------------- discovery

struct DiscoveryCase {
    const char *name;
    std::vector<FakeInterface> interfaces;
    int result;
    int handle_interface;  // interface whose second handle is left in hidHandle, or kNoHandle
    int highest_index;     // last index the enumeration was asked for
};

// Gives failure messages the case name instead of a dump of the struct's bytes.
void PrintTo(const DiscoveryCase &c, std::ostream *os) { *os << c.name; }

class Discovery : public HidloopTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, FindsTheFirstMatchAndLeavesOnlyItsHandleOpen) {
    const DiscoveryCase &c = GetParam();
    fake.interfaces = c.interfaces;

    // The search reports in two ways, by its return value and through hidHandle, and the two can
    // disagree: after a refused product string it returns kFailed even if a later match was
    // opened.
    EXPECT_EQ(FindHidDevice(fake), c.result);

    EXPECT_EQ(fake.highest_index_enumerated, c.highest_index);
    // The set must be released exactly once on every path out, including those that stop early.
    EXPECT_EQ(fake.destroy_calls, 1);
    if (c.handle_interface == kNoHandle) {
        EXPECT_EQ(hidHandle, 0u);
        EXPECT_TRUE(fake.open.empty()) << fake.open.size() << " handles left open";
    } else {
        // Opened twice: the first handle is released, the second is the caller's.
        const std::vector<Handle> &handles = fake.opened_by_interface[c.handle_interface];
        // Stops the test here on a wrong count, because handles[1] is read next.
        ASSERT_EQ(handles.size(), 2u);
        EXPECT_EQ(hidHandle, handles[1]);
        EXPECT_EQ(fake.open.size(), 1u);
        EXPECT_EQ(fake.interface_of(hidHandle), c.handle_interface);
    }
    expect_clean_protocol();
}

// Works on its own copy, so it can wrap matching() or other() inline; only the reported size
// changes, not the path.
FakeInterface with_detail_size(FakeInterface i, std::uint32_t size) {
    i.detail_size = size;
    return i;
}
FakeInterface refusing_product(FakeInterface i) {
    i.product_refused = true;
    return i;
}

// The last number in each case shows where the search stopped. Three other devices end at 3, the
// first index past the list. Index 127 is the last one examined, so a match at 128 is missed. A
// detail size over 4096 or an unreadable detail ends the search at once with kFailed, even with a
// match behind it; 0x80000000 would slip through a signed comparison as a negative number. An
// interface that cannot be opened or queried is merely skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Discovery,
    ::testing::Values(
        DiscoveryCase{"no_interfaces", {}, kNotFound, kNoHandle, 0},
        DiscoveryCase{"only_other_devices", others(3), kNotFound, kNoHandle, 3},
        DiscoveryCase{"vendor_matches_product_differs", {other(TARGET_VID, 0xABCE)}, kNotFound, kNoHandle, 1},
        DiscoveryCase{"product_matches_vendor_differs", {other(0x1234, TARGET_PID)}, kNotFound, kNoHandle, 1},
        DiscoveryCase{"match_at_index_0", {matching()}, kFound, 0, 0},
        DiscoveryCase{"first_of_two_matches_taken", others(1) + std::vector{matching(), matching()}, kFound, 1, 1},
        DiscoveryCase{"unopenable_and_unreadable_skipped",
                      {FakeInterface{.open_fails = true}, FakeInterface{.attributes_fail = true}, matching()},
                      kFound, 2, 2},
        DiscoveryCase{"match_at_index_127", others(127) + std::vector{matching()}, kFound, 127, 127},
        DiscoveryCase{"match_at_index_128_never_examined", others(128) + std::vector{matching()}, kNotFound,
                      kNoHandle, 127},
        DiscoveryCase{"detail_of_4096_accepted", {with_detail_size(matching(), 4096)}, kFound, 0, 0},
        DiscoveryCase{"detail_of_4097_ends_search", {with_detail_size(other(), 4097), matching()}, kFailed,
                      kNoHandle, 0},
        DiscoveryCase{"detail_size_compared_unsigned", {with_detail_size(matching(), 0x80000000u)}, kFailed,
                      kNoHandle, 0},
        DiscoveryCase{"unreadable_detail_ends_search", {FakeInterface{.detail_fails = true}, matching()}, kFailed,
                      kNoHandle, 0},
        DiscoveryCase{"product_refused_no_later_match", {refusing_product(matching()), other()}, kFailed,
                      kNoHandle, 2},
        DiscoveryCase{"product_refused_later_match_stays_open", {refusing_product(matching()), other(), matching()},
                      kFailed, 2, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// Without a set there is nothing to enumerate or release: the index stays at -1 and destroy is
// never called, although a matching interface is present.
TEST_F(HidloopTest, NoDeviceInformationSetFailsWithoutReleasingOne) {
    fake.class_devs_fail = true;
    fake.interfaces = {matching()};

    EXPECT_EQ(FindHidDevice(fake), kFailed);
    EXPECT_EQ(fake.highest_index_enumerated, -1);
    EXPECT_EQ(fake.destroy_calls, 0);
    expect_clean_protocol();
}

// ---------------------------------------------------------------- cycle count

struct CountCase {
    const char *text;
    // Empty means the number does not fit 32 bits; text without a leading number is 0, not empty.
    std::optional<std::int32_t> count;
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class CycleCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(CycleCount, ConvertsLikeAtoiWithoutOverflow) {
    EXPECT_EQ(parse_cycle_count(GetParam().text), GetParam().count) << '"' << GetParam().text << '"';
}

// Leading white space and one sign are accepted and parsing stops at the first other character, so
// "12xyz" is 12 and "- 3" is 0. "0x10" stops at the x and "007" is decimal. Both ends of the
// 32-bit range are valid, and one step beyond either is rejected.
INSTANTIATE_TEST_SUITE_P(Cases, CycleCount,
                         ::testing::Values(CountCase{"12", 12}, CountCase{"12xyz", 12}, CountCase{"abc", 0},
                                           CountCase{"", 0}, CountCase{" \t\n+7", 7}, CountCase{"-3", -3},
                                           CountCase{"- 3", 0}, CountCase{"0x10", 0}, CountCase{"007", 7},
                                           CountCase{"2147483647", 2147483647},
                                           CountCase{"-2147483648", std::numeric_limits<std::int32_t>::min()},
                                           CountCase{"2147483648", std::nullopt},
                                           CountCase{"-2147483649", std::nullopt},
                                           CountCase{"99999999999999999999999", std::nullopt}));

// ---------------------------------------------------------------- whole runs

const std::string kFoundLine = "SUCCESS: device found!\n";
const std::string kNotFoundLine = "ERROR: device not found!\n";
// 4095 is the 4096-byte report without its identifier byte.
const std::string kSizeLine = "HID REPORT SIZE: 4095\n";
// The default fake device takes 4095 ticks per write and 8190 per read at 1024000 ticks/s.
const std::string kSpeedLines =
    "SEND OK!\nSET REPORT Speed: 1000.000000KB/s\nRECEIVE OK!\nGET REPORT Speed: 500.000000KB/s\n";

// Each step starts with a backspace and ends with a carriage return, so the next overwrites it on
// a terminal: progress(1, 2) is "\b1 cycles tested\r\b2 cycles tested\r". Both bounds are
// included.
std::string progress(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) {
        text += '\b';
        text += std::to_string(i);
        text += " cycles tested\r";
    }
    return text;
}

struct RunCase {
    const char *name;
    // Arguments after the program name, which the test adds itself.
    std::vector<const char *> args;
    FakeDevice device;
    std::vector<FakeInterface> interfaces;
    std::string output;
    int pauses;
    // Counts attempts, so a write that fails is included.
    int writes;
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

class Run : public HidloopTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(Run, PrintsExactlyAndClosesEveryHandle) {
    const RunCase &c = GetParam();
    fake.interfaces = c.interfaces;
    fake.device = c.device;
    std::vector<const char *> argv{"hidloop"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    // The exit status is 0 even when no device is found or a comparison fails; those outcomes show
    // only in the text.
    EXPECT_EQ(run(fake, static_cast<int>(argv.size()), argv.data()), 0);

    EXPECT_EQ(fake.output, c.output);
    EXPECT_EQ(fake.pauses, c.pauses);
    EXPECT_EQ(fake.written.size(), static_cast<std::size_t>(c.writes));
    EXPECT_TRUE(fake.open.empty()) << fake.open.size() << " handles left open";
    // The run must clear the global after closing, not just close the handle.
    EXPECT_EQ(hidHandle, 0u);
    // The generator is seeded once per run, not per cycle, and not at all when no report is sent.
    EXPECT_EQ(fake.seeds.size(), c.writes > 0 ? 1u : 0u);
    expect_clean_protocol();
}

const std::vector<FakeInterface> kDevice{matching()};
// Both parts are defined earlier in this file, so they are already initialised when this is built.
const std::string kTestStart = kFoundLine + kSizeLine;

// A run that starts testing pauses once, even if it fails; a search alone or a missing device does
// not pause. A cycle prints its progress only after its comparison succeeds, so a write failing in
// cycle 3 leaves progress 1 to 2 and three attempts. A failed read does not end the run by itself:
// the comparison still takes place on the old buffer, which differs from the new random report and
// so adds CHECK ERROR. Byte 0 is left out of the comparison.
INSTANTIATE_TEST_SUITE_P(
    Cases, Run,
    ::testing::Values(
        RunCase{"no_argument_runs_one_cycle", {}, {}, kDevice, kTestStart + progress(1, 1) + kSpeedLines, 1, 1},
        RunCase{"zero_finds_only", {"0"}, {}, kDevice, kFoundLine, 0, 0},
        RunCase{"text_finds_only", {"abc"}, {}, kDevice, kFoundLine, 0, 0},
        RunCase{"digits_then_letters", {"12xyz"}, {}, kDevice, kTestStart + progress(1, 12) + kSpeedLines, 1, 12},
        RunCase{"further_arguments_ignored", {"2", "9"}, {}, kDevice, kTestStart + progress(1, 2) + kSpeedLines, 1, 2},
        RunCase{"not_found", {}, {}, {}, kNotFoundLine, 0, 0},
        RunCase{"not_found_find_only", {"0"}, {}, others(2), kNotFoundLine, 0, 0},
        RunCase{"product_refused_then_match_is_closed", {}, {},
                {refusing_product(matching()), matching()}, kNotFoundLine, 0, 0},
        RunCase{"byte_0_altered_accepted", {"3"}, {.reply = Reply::kAlterByte0}, kDevice,
                kTestStart + progress(1, 3) + kSpeedLines, 1, 3},
        RunCase{"marker_altered", {"5"}, {.reply = Reply::kAlterMarker}, kDevice,
                kTestStart + "CHECK ERROR!\n", 1, 1},
        RunCase{"last_byte_altered", {"5"}, {.reply = Reply::kAlterLastByte}, kDevice,
                kTestStart + "CHECK ERROR!\n", 1, 1},
        RunCase{"short_answer", {}, {.reply = Reply::kShort}, kDevice, kTestStart + "CHECK ERROR!\n", 1, 1},
        RunCase{"empty_answer_sees_zeros", {}, {.reply = Reply::kNothing}, kDevice, kTestStart + "CHECK ERROR!\n",
                1, 1},
        RunCase{"write_fails_first", {"4"}, {.write_fails_in_cycle = 1}, kDevice,
                kTestStart + "WriteReport Error\n", 1, 1},
        RunCase{"write_fails_third", {"5"}, {.write_fails_in_cycle = 3}, kDevice,
                kTestStart + progress(1, 2) + "WriteReport Error\n", 1, 3},
        RunCase{"read_fails_then_stale_compare", {"2"}, {.read_fails_in_cycle = 1}, kDevice,
                kTestStart + "ReadReport Error\nCHECK ERROR!\n", 1, 1},
        RunCase{"read_fails_later_against_last_echo", {"3"}, {.read_fails_in_cycle = 2}, kDevice,
                kTestStart + progress(1, 1) + "ReadReport Error\nCHECK ERROR!\n", 1, 2}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HidloopTest, FailedWriteFetchesAndDropsTheErrorCode) {
    fake.interfaces = kDevice;
    fake.device = {.write_fails_in_cycle = 1};
    const char *argv[] = {"hidloop"};

    run(fake, 1, argv);

    EXPECT_EQ(fake.last_error_calls, 1);
    // The run ends at the failed write, so no answer is awaited.
    EXPECT_EQ(fake.reads, 0);
}

TEST_F(HidloopTest, SpeedsComeFromTheTicksOfTheIoCallsAlone) {
    // Every other platform call moves the counter too; only the write and read windows may count.
    fake.interfaces = kDevice;
    // The write times differ per cycle but add up to 12285, so only a true total gives 1000 KB/s;
    // the last cycle alone would give about 651.6. Each read takes one tick more than its payload
    // has bytes, which puts the receive figure just below.
    fake.device = {.write_ticks = {1000, 5000, 6285}, .read_ticks = {4096}};
    const char *argv[] = {"hidloop", "3"};

    run(fake, 2, argv);

    // 12285 bytes in 12285 and 12288 ticks at 1024000 ticks/s.
    EXPECT_EQ(fake.output, kTestStart + progress(1, 3) +
                               "SEND OK!\nSET REPORT Speed: 1000.000000KB/s\n"
                               "RECEIVE OK!\nGET REPORT Speed: 999.755859KB/s\n");
}

TEST_F(HidloopTest, FailedReadWarnsComparesTheStaleEchoAndCountsItsTime) {
    // Identical reports: the buffer left from cycle 1 equals cycle 2's report, so the run goes on.
    fake.interfaces = kDevice;
    // The constant generator makes both reports the same, so the echo kept from cycle 1 passes the
    // comparison in cycle 2.
    fake.device = {.read_fails_in_cycle = 2, .write_ticks = {4095}, .read_ticks = {4095}, .constant_random = true};
    const char *argv[] = {"hidloop", "2"};

    run(fake, 2, argv);

    // 8190 bytes in 8190 ticks each way; without the failed read's ticks the receive figure would double.
    EXPECT_EQ(fake.output, kTestStart + progress(1, 1) + "ReadReport Error\n" + progress(2, 2) +
                               "SEND OK!\nSET REPORT Speed: 1000.000000KB/s\n"
                               "RECEIVE OK!\nGET REPORT Speed: 1000.000000KB/s\n");
    // The error code is fetched for a failed read just as for a failed write.
    EXPECT_EQ(fake.last_error_calls, 1);
    expect_clean_protocol();
}

TEST_F(HidloopTest, ReportTakesOneDrawPerByteAfterOneSeedFromTheTime) {
    fake.interfaces = kDevice;
    const char *argv[] = {"hidloop", "2"};

    run(fake, 2, argv);

    ASSERT_EQ(fake.seeds, std::vector<unsigned>{static_cast<unsigned>(FakePlatform::kTime)});
    // Two cycles draw 2 * 4095 values. The marker byte uses up a draw as well, even though its
    // value is replaced.
    ASSERT_EQ(fake.draws.size(), 2u * kPayloadSize);
    ASSERT_EQ(fake.written.size(), 2u);
    for (std::size_t cycle = 0; cycle < 2; ++cycle) {
        const auto &report = fake.written[cycle];
        EXPECT_EQ(report[0], kReportId);
        EXPECT_EQ(report[1], kMarker);
        // Draw k of a cycle lands in byte k + 1; the first draw is covered by the marker.
        for (std::size_t byte = 2; byte < kReportSize; ++byte) {
            // Only the low 8 bits of a draw are kept. Byte 2 of the second report, for example,
            // comes from draw kPayloadSize + 1, so the sequence continues across cycles without a
            // new seed.
            ASSERT_EQ(report[byte], fake.draws[cycle * kPayloadSize + byte - 1] & 0xFF) << "byte " << byte;
        }
    }
}

struct BadCountCase {
    const char *argument;
    // Includes the newline, so the message must end exactly there.
    std::string first_line;
};

void PrintTo(const BadCountCase &c, std::ostream *os) { *os << '"' << c.argument << '"'; }

class BadCount : public HidloopTest, public ::testing::WithParamInterface<BadCountCase> {};

TEST_P(BadCount, SaysWhatIsWrongAndDoesNotSearch) {
    fake.interfaces = kDevice;
    const char *argv[] = {"hidloop", GetParam().argument};

    // A bad count is the case that gives a status other than 0.
    EXPECT_EQ(run(fake, 2, argv), 2);

    // Takes the text up to and including the first newline. With no newline, find returns npos,
    // adding 1 wraps to 0, and the empty result fails the comparison.
    EXPECT_EQ(fake.output.substr(0, fake.output.find('\n') + 1), GetParam().first_line);
    EXPECT_NE(fake.output.find("usage: hidloop [cycles]"), std::string::npos) << fake.output;
    // The count is checked before the search, so the fake is never asked for a device set although
    // a matching device is present.
    EXPECT_EQ(fake.class_devs_calls, 0);
    EXPECT_EQ(fake.pauses, 0);
}

// 4294967297 is 2^32 + 1 and would become a valid count of 1 if cut to 32 bits. The lowest 32-bit
// number has no positive counterpart, so its message must not depend on negating it. The cases are
// named by index because a test name cannot contain a minus sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCount,
    ::testing::Values(BadCountCase{"-3", "ERROR: cycle count -3 is negative\n"},
                      BadCountCase{"-2147483648", "ERROR: cycle count -2147483648 is negative\n"},
                      BadCountCase{"4294967297", "ERROR: cycle count 4294967297 is out of range\n"}),
    [](const auto &info) { return "case_" + std::to_string(info.index); });

}  // namespace
}  // namespace trelvan::hidloop
