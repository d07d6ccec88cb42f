// Sweeps: their own count of operations and cuts, the record log under every
// cut (the safe one passes, the naive one fails at the cuts its bug exposes),
// failing cuts run again from their command lines, processes and shards that
// give the same results as one process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "campaign_support.h"

namespace campaign_test {
namespace {

SweepConfig sweep_of(const std::string& image) {
    SweepConfig c;
    c.image = image;
    c.judge.time_limit = 0.1;
    if (image != kWrites) c.judge.stop_text = "log ok";
    return c;
}

// Everything but the host time.
bool same_cut(const CutResult& a, const CutResult& b) {
    return a.point == b.point && a.mode == b.mode && a.in_flight == b.in_flight && a.op.number == b.op.number &&
           a.cut_cycle == b.cut_cycle && a.pass == b.pass && a.status == b.status && a.verdict == b.verdict &&
           a.last_line == b.last_line && format_power_cut(a.spec) == format_power_cut(b.spec);
}

void expect_same(const std::vector<CutResult>& a, const std::vector<CutResult>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_cut(a[i], b[i])) << "cut " << i << ": " << a[i].point;
}

TEST(Sweep, CountsItsOperationsAndCuts) {
    struct Case {
        const char* name;
        uint64_t first, last, stride;
        std::vector<CutMode> modes;
        std::vector<uint64_t> points;
    };
    const std::vector<CutMode> all(std::begin(kCutModes), std::end(kCutModes));
    const Case cases[] = {
        {"every operation", 1, UINT64_MAX, 1, all, {1, 2, 3, 4, 5}},
        {"stride 2", 1, UINT64_MAX, 2, all, {1, 3, 5}},
        {"ops 2-4, one mode", 2, 4, 1, {CutMode::Done}, {2, 3, 4}},
        {"from 4", 4, UINT64_MAX, 1, {CutMode::TornSome, CutMode::NotStarted}, {4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SweepConfig cfg = sweep_of(kWrites);
        cfg.plan.first_op = c.first, cfg.plan.last_op = c.last, cfg.plan.stride = c.stride, cfg.plan.modes = c.modes;
        SweepResult r = run_sweep(cfg);
        EXPECT_EQ(r.operations, 5u);
        EXPECT_EQ(r.programs, 3u);
        EXPECT_EQ(r.page_erases, 2u);
        EXPECT_EQ(r.points, c.points.size());
        ASSERT_EQ(r.cuts.size(), c.points.size() * c.modes.size());
        for (size_t i = 0; i < r.cuts.size(); ++i) {
            EXPECT_EQ(r.cuts[i].point, c.points[i / c.modes.size()]);
            EXPECT_TRUE(r.cuts[i].in_flight);
            EXPECT_EQ(r.cuts[i].op.number, r.cuts[i].point);
            EXPECT_TRUE(r.cuts[i].pass);  // the image ignores what it wrote
        }
    }
}

TEST(Sweep, WindowCutsEveryCycleAndEveryModeOnlyInsideAnOperation) {
    SweepConfig cfg = sweep_of(kWrites);
    SweepResult ops = run_sweep(cfg);
    const EflashOp& op2 = ops.cuts[4].op;  // the first program
    ASSERT_EQ(op2.number, 2u);
    cfg.plan.window = true;
    cfg.plan.window_lo = op2.start - 6;
    cfg.plan.window_hi = op2.start + 4;
    SweepResult w = run_sweep(cfg);
    EXPECT_EQ(w.points, 10u);
    // Six cycles before the trigger: one cut each; four inside: four modes each.
    ASSERT_EQ(w.cuts.size(), 6u + 4u * 4u);
    for (const CutResult& c : w.cuts) {
        EXPECT_EQ(c.cut_cycle, c.point);
        EXPECT_EQ(c.in_flight, c.point >= op2.start) << c.point;
    }
}

TEST(Sweep, SafeLogPassesEveryCutInEveryMode) {
    SweepConfig cfg = sweep_of(kLog);
    cfg.plan.jobs = 4;
    SweepResult r = run_sweep(cfg);
    EXPECT_EQ(r.operations, 322u);  // 80 records of four words, two page erases
    EXPECT_EQ(r.page_erases, 2u);
    ASSERT_EQ(r.cuts.size(), 322u * 4u);
    for (const CutResult& c : r.cuts) EXPECT_TRUE(c.pass) << format_power_cut(c.spec) << ": " << c.last_line;
}

TEST(Sweep, NaiveLogFailsWhereItTrustsAPartRecordAndTheCommandLineRepeatsIt) {
    SweepConfig cfg = sweep_of(kNaiveLog);
    cfg.plan.last_op = 8;  // the first two records
    SweepResult naive = run_sweep(cfg);
    cfg.image = kLog;
    SweepResult safe = run_sweep(cfg);
    ASSERT_EQ(naive.cuts.size(), 32u);
    ASSERT_EQ(safe.cuts.size(), 32u);
    for (size_t i = 0; i < 32; ++i) {
        const CutResult& c = naive.cuts[i];
        SCOPED_TRACE(format_power_cut(c.spec));
        EXPECT_TRUE(safe.cuts[i].pass);
        // The naive log takes a record once its first word is written: a cut
        // after that and before its last data word leaves one it trusts.
        uint64_t word = (c.point - 1) % 4;  // seq, data 0, data 1, check
        bool seq_written = word > 0 || c.mode == CutMode::Done;
        bool data_done = word == 3 || (word == 2 && c.mode == CutMode::Done);
        bool seq_torn = word == 0 && (c.mode == CutMode::TornSome || c.mode == CutMode::TornMost);
        EXPECT_EQ(c.pass, !seq_torn && (!seq_written || data_done));
    }
    // Each failing cut, run again from its command line: the same status and last line.
    int checked = 0;
    for (const CutResult& c : naive.cuts) {
        if (c.pass || checked == 3) continue;
        std::string cmd = reproduce_command(sweep_of(kNaiveLog), c.spec);
        Shell r = shell(cmd);
        EXPECT_EQ(r.status, c.status) << cmd;
        EXPECT_EQ(last_line(r.out), c.last_line) << cmd;
        EXPECT_NE(c.last_line.find("log corrupt"), std::string::npos);
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}

TEST(Sweep, ProcessesAndShardsGiveTheWhole) {
    SweepConfig cfg = sweep_of(kNaiveLog);
    cfg.plan.last_op = 24;
    SweepResult whole = run_sweep(cfg);
    cfg.plan.jobs = 3;
    expect_same(run_sweep(cfg).cuts, whole.cuts);

    std::string dir = ::testing::TempDir() + "campaign_shards_" + std::to_string(getpid());
    std::vector<std::string> files;
    for (unsigned s = 1; s <= 2; ++s) {
        cfg.plan.shard = s, cfg.plan.shards = 2, cfg.plan.jobs = s;
        SweepResult half = run_sweep(cfg);
        EXPECT_EQ(half.cuts.size(), whole.cuts.size() / 2);
        files.push_back(dir + "_" + std::to_string(s) + ".tsv");
        write_results(files.back(), cfg, half);
    }
    MergedResults m = merge_results(files);
    EXPECT_EQ(m.result.operations, whole.operations);
    EXPECT_EQ(m.result.points, whole.points);
    expect_same(m.result.cuts, whole.cuts);
    // The CLI merge prints the same table and fails as the whole does.
    Shell merged = shell("trelvan-sim sweep --merge " + files[0] + " " + files[1]);
    EXPECT_EQ(merged.status, 1);
    unsigned fails = 0;
    for (const auto& c : whole.cuts) fails += !c.pass;
    char all[64];
    std::snprintf(all, sizeof all, "%-12s %8zu %8zu %8u", "all", whole.cuts.size(), whole.cuts.size() - fails, fails);
    EXPECT_NE(merged.out.find(all), std::string::npos) << merged.out;
    EXPECT_GT(fails, 0u);
    // A file of another sweep does not merge.
    SweepConfig other = sweep_of(kLog);
    other.plan.last_op = 4;
    other.plan.shard = 2, other.plan.shards = 2;
    write_results(files[1], other, run_sweep(other));
    EXPECT_THROW(merge_results(files), SimError);
    for (auto& f : files) std::remove(f.c_str());
}

TEST(Sweep, ScenarioJudgesEachRebootAsTheStopTextDoes) {
    const std::string scenario = std::string(TRELVAN_CAMPAIGN_DIR) + "/record_log.yaml";
    std::string dir = ::testing::TempDir() + "campaign_scenario_" + std::to_string(getpid());
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    SweepConfig cfg = sweep_of(kNaiveLog);
    cfg.plan.last_op = 8;
    SweepResult by_text = run_sweep(cfg);
    for (const std::string& image : {kNaiveLog, kLog}) {
        SCOPED_TRACE(image);
        Shell r = shell("cd " + dir + " && " + TRELVAN_SIM_EXE + " sweep " + image + " --scenario " + scenario +
                        " --time-limit 0.1 --ops 1-8 -j 2 --list");
        bool naive = image == kNaiveLog;
        EXPECT_EQ(r.status, naive ? 1 : 0) << r.out;
        // The same cuts fail as with the stop text.
        for (const CutResult& c : by_text.cuts) {
            char row[96];
            std::snprintf(row, sizeof row, "op %llu (", (unsigned long long)c.point);
            std::string cut = std::string(row);
            size_t at = r.out.find(cut);
            ASSERT_NE(at, std::string::npos) << cut;
            at = r.out.find(std::string(") ") + cut_mode_name(c.mode) + " ", at);
            std::string line = r.out.substr(at, r.out.find('\n', at) - at);
            EXPECT_EQ(line.find("FAIL") != std::string::npos, naive && !c.pass) << line;
        }
        if (!naive) continue;
        // The first failing cut's command line: the scenario fails the same way.
        size_t cmd_at = r.out.find("    rm -f cut.eflash");
        ASSERT_NE(cmd_at, std::string::npos) << r.out;
        std::string cmd = r.out.substr(cmd_at + 4, r.out.find('\n', cmd_at) - cmd_at - 4);
        for (size_t p = 0; (p = cmd.find("trelvan-sim ", p)) != std::string::npos; p += std::strlen(TRELVAN_SIM_EXE))
            cmd.replace(p, 11, TRELVAN_SIM_EXE);
        Shell again = shell("cd " + dir + " && " + cmd);
        EXPECT_EQ(again.status, 1) << cmd;
        EXPECT_NE(again.out.find("fail text 'log corrupt'"), std::string::npos) << again.out;
    }
    std::system(("rm -rf " + dir).c_str());
}

TEST(Sweep, BadInputIsOneLineAndStatus2) {
    const char* cases[] = {
        "sweep", "sweep IMAGE --shard 3/2", "sweep IMAGE --shard 0/2", "sweep IMAGE --modes done,half",
        "sweep IMAGE --ops 5-2", "sweep IMAGE --window 10-10", "sweep IMAGE -j 0", "sweep --merge /nonexistent",
        "sweep IMAGE --window 900000000-900000010",
    };
    for (std::string c : cases) {
        SCOPED_TRACE(c);
        if (auto at = c.find("IMAGE"); at != std::string::npos) c.replace(at, 5, kWrites);
        Shell r = shell(std::string(TRELVAN_SIM_EXE) + " " + c, true);
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
}

}  // namespace
}  // namespace campaign_test
