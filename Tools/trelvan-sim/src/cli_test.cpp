// trelvan-sim test: runs a scenario file on the board.
//
//   test SCENARIO.yaml [--image FILE] [--eflash FILE] [--fail-text TEXT]...
//        [--junit FILE] [--keep-going] [--console] [--seed N]
//       loads the scenario's image (or FILE), resets the board and runs the
//       steps in virtual time. Each failed step prints one line, with its
//       place in the file and the virtual time, then the console's last
//       lines; the run ends with a count of passed, failed and skipped steps
//       (all on standard output; errors on standard error).
//       Exit 0 when every step passed, 1 when one failed, 2 for a malformed
//       scenario or a file that cannot be read.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "scenario/scenario.h"
#include "trelvan/sim/cli.h"

namespace trelvan::sim {

namespace {

struct TestOptions {
    std::string scenario;
    std::string image;
    std::string eflash;
    std::vector<std::string> fail_texts;
    std::string junit;
    bool keep_going = false;
    bool console = false;
    uint64_t seed = BoardConfig{}.seed;
    double host_time_limit = kDefaultHostTimeLimit;
};

TestOptions g_test;
CLI::App* g_test_cmd = nullptr;

int run_test(const TestOptions& o) {
    using namespace scenario;
    BoardConfig config;
    config.seed = o.seed;
    Scenario sc;
    std::unique_ptr<Session> session;
    try {
        sc = load_scenario(o.scenario);
        if (!o.image.empty()) sc.image = o.image;
        if (!o.eflash.empty()) sc.eflash = o.eflash;
        for (const auto& t : o.fail_texts) {
            if (t.empty()) throw SimError("--fail-text: an empty text");
            sc.fail_texts.push_back(t);
        }
        if (sc.image.empty() && sc.eflash.empty())
            throw SimError(o.scenario + ": nothing to run: give 'image:' in the scenario or --image FILE");
        session = std::make_unique<Session>(config);
        session->board().set_host_time_limit(o.host_time_limit);
        if (!sc.eflash.empty()) session->load_eflash(sc.eflash);
        if (!sc.image.empty()) session->load(sc.image);
        if (o.console)
            session->board().console_sink = [](char c) {
                std::fputc(c, stdout);
                if (c == '\n') std::fflush(stdout);
            };
        session->reset();
    } catch (const SimError& e) {
        std::cerr << "trelvan-sim test: " << e.what() << "\n";
        return kExitBadInput;
    }

    ScenarioResult result = run_scenario(sc, *session, o.keep_going);
    std::fflush(stdout);
    if (o.console && !session->board().console().empty() && session->board().console().back() != '\n')
        std::fputc('\n', stdout);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
        const StepResult& r = result.steps[i];
        if (r.outcome != StepResult::Outcome::Failed) continue;
        std::printf("%s:%d: step %zu (%s) failed at %.6f s: %s\n", sc.file.c_str(), sc.steps[i].line, i + 1,
                    sc.steps[i].summary.c_str(), r.end, r.message.c_str());
        if (!r.tail.empty()) std::printf("%s\n", r.tail.c_str());
    }
    int code = result.failed ? kExitFault : 0;
    if (!o.junit.empty()) {
        try {
            write_junit(o.junit, sc, result);
        } catch (const SimError& e) {
            std::cerr << "trelvan-sim test: " << e.what() << "\n";
            code = kExitBadInput;
        }
    }
    std::printf("scenario %s: %zu passed, %zu failed, %zu skipped (%.6f s virtual)\n", sc.name.c_str(), result.passed,
                result.failed, result.skipped, result.seconds);
    if (std::fflush(stdout) != 0) {
        std::cerr << "trelvan-sim test: standard output: cannot write\n";
        return kExitBadInput;
    }
    return code;
}

}  // namespace

void register_test_command(CLI::App& app) {
    g_test_cmd = app.add_subcommand("test", "run a scenario file (steps in virtual time) and report each failed step");
    g_test_cmd->add_option("scenario", g_test.scenario, "scenario file (YAML)")->required()->check(CLI::ExistingFile);
    g_test_cmd->add_option("--image", g_test.image, "ELF or eflash image to run instead of the scenario's")
        ->check(CLI::ExistingFile);
    g_test_cmd->add_option("--eflash", g_test.eflash, "eflash image loaded first (not written back)")
        ->check(CLI::ExistingFile);
    g_test_cmd->add_option("--fail-text", g_test.fail_texts, "output that fails the run at once; repeatable")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
    g_test_cmd->add_option("--junit", g_test.junit, "write the results as JUnit XML to this file");
    g_test_cmd->add_flag("--keep-going", g_test.keep_going, "run the steps after a failed one too");
    g_test_cmd->add_flag("--console", g_test.console, "copy the console to standard output");
    g_test_cmd->add_option("--seed", g_test.seed, "seed of the board's random sources");
    g_test_cmd->add_option("--host-time-limit", g_test.host_time_limit, "host seconds each run of the board within a step may take (default 600)")
        ->check(CLI::PositiveNumber);
}

bool test_command_parsed() { return g_test_cmd && g_test_cmd->parsed(); }

int run_test_command() { return run_test(g_test); }

}  // namespace trelvan::sim
