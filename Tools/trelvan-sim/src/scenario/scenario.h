// A scenario file: the image to run and the steps to take on it.
//
//   name: the example's eflash test            (default: the file's name)
//   image: ../build/.../EFLASH_Base.elf        ELF or eflash image, relative
//                                              to the scenario file
//   eflash: initial.eflash                     optional eflash image, loaded first
//   timeout: 5                                 default timeout of the waits
//   fail-text: [fail, hardfault]               output that fails the run at once
//   steps:
//     - wait-serial: "erase ok"
//     - ...
//
// Steps run in order; the first that fails ends the run (the rest are
// skipped) unless the run keeps going.
#pragma once

#include <string>
#include <vector>

#include "scenario/steps.h"

namespace trelvan::sim::scenario {

struct Scenario {
    std::string file;
    std::string name;
    std::string image;   // resolved against the file's directory
    std::string eflash;
    std::vector<std::string> fail_texts;
    StepDefaults defaults;
    std::vector<Step> steps;
};

// ScenarioError ("FILE:LINE: what") for anything malformed, SimError when the
// file cannot be read.
Scenario load_scenario(const std::string& path);

struct StepResult {
    enum class Outcome { Passed, Failed, Skipped } outcome = Outcome::Skipped;
    std::string message;  // Failed: the one line that says why
    std::string tail;     // Failed: the console's last lines
    double start = 0, end = 0;  // virtual seconds
};

struct ScenarioResult {
    std::vector<StepResult> steps;  // one per step of the scenario
    size_t passed = 0, failed = 0, skipped = 0;
    double seconds = 0;  // virtual time at the end
};

// Runs the steps on a session that has its image loaded and is reset.
ScenarioResult run_scenario(const Scenario& scenario, Session& session, bool keep_going);

// JUnit XML as CI servers read it: one testsuite, one testcase per step
// (time in virtual seconds), <failure> with the reason and the console tail,
// <skipped/> for steps not run. SimError if the file cannot be written.
void write_junit(const std::string& path, const Scenario& scenario, const ScenarioResult& result);

}  // namespace trelvan::sim::scenario
