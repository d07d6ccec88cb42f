// Steps of a scenario: one table of kinds, each with the parser of its
// arguments. A scenario file, the Python module's Board.step() and the CLI
// all go through this table, so a kind added here is there in all three.
//
// A step is written as a map of one key, the kind, to its arguments:
//     - wait-serial: "erase ok"                  the kind's main argument
//     - wait-serial: {regex: 'time:(\d+) ms', timeout: 2}
//     - press                                    no arguments
//
// Adding a kind: a function that reads its arguments from Args and returns
// the Step, and one row in kStepKinds (steps.cpp).
#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "scenario/session.h"

namespace trelvan::sim::scenario {

// A malformed scenario: "FILE:LINE: what is wrong".
class ScenarioError : public SimError {
public:
    using SimError::SimError;
};

struct Step {
    std::string kind;     // "wait-serial"
    std::string summary;  // the kind and its main argument, for reports
    int line = 0;         // in the scenario file, from 1
    std::function<void(Session&)> run;
};

// What the scenario sets for all its steps.
struct StepDefaults {
    double timeout = Session::kDefaultTimeout;
};

// The arguments of one step. Every getter refuses a value of the wrong type
// with a ScenarioError at the value's line; finish() refuses keys no getter
// asked for (a misspelt key is an error, not a default).
class Args {
public:
    // `value` is what follows the kind (null when nothing does); `line` the step's.
    Args(std::string file, std::string kind, const YAML::Node& value, const char* main_key, StepDefaults defaults,
         int line);

    const std::string& kind() const { return kind_; }
    const StepDefaults& defaults() const { return defaults_; }
    int line() const { return line_; }
    bool has(const char* key) const;

    std::string text(const char* key);
    std::optional<std::string> optional_text(const char* key);
    double number(const char* key);
    // Seconds: a number, or a number with a unit ("500ms", "2 s", "20us").
    double duration(const char* key);
    double timeout() { return has("timeout") ? duration("timeout") : defaults_.timeout; }
    int64_t integer(const char* key, int64_t lo, int64_t hi);
    // 0, 1, true, false, high or low.
    bool level(const char* key);
    // Bytes as a string (YAML's escapes apply) or a list of numbers 0..255.
    std::string bytes(const char* key);
    // The board's UART number from the key `uart` (default 2).
    int uart();

    // The step's own error at its line.
    [[noreturn]] void error(const std::string& what) const;
    [[noreturn]] void error_at(const YAML::Node& node, const std::string& what) const;
    void finish();

private:
    YAML::Node get(const char* key);

    std::string file_, kind_;
    YAML::Node map_;  // the arguments as a map (a scalar is the main key's value)
    int line_;
    StepDefaults defaults_;
    std::set<std::string> used_;
};

struct StepKind {
    const char* name;
    const char* main_key;  // the key a scalar argument stands for (nullptr: none)
    Step (*parse)(Args&);
};

const std::vector<StepKind>& step_kinds();

// One step from its YAML node (a map of one kind, or a kind's name alone).
Step parse_step(const std::string& file, const YAML::Node& node, const StepDefaults& defaults);

}  // namespace trelvan::sim::scenario
