// Measurements of a run on the board, from what the run loop sees (blocks
// entered, exceptions taken and returned from) and the image's symbols and
// DWARF line table: a cycle profile (callgrind format and collapsed stacks),
// line, function and branch coverage (lcov tracefile), and budgets of cycles
// per function. Nothing is added to the firmware.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace trelvan::sim {

class Board;
class ElfImage;

struct MeasureOptions {
    // Count each IT-conditional instruction's outcome (branch coverage): the
    // board then runs code with IT blocks on its exact engine.
    bool conditions = false;
};

// What one function cost: self (its own instructions) and inclusive (with
// the functions it called, not the exception handlers that interrupted it).
struct FunctionCost {
    std::string name;
    uint64_t calls = 0;  // entries: calls, jumps into it, exception entries
    uint64_t self_instructions = 0, self_cycles = 0;
    uint64_t inclusive_instructions = 0, inclusive_cycles = 0;
    uint64_t max_call_cycles = 0;  // the most expensive single call that returned
};

class Measurement {
public:
    // Observes `board` until destroyed; `image` is the ELF that runs (its
    // symbols and line table are read here: SimError if they cannot be).
    Measurement(Board& board, const ElfImage& image, MeasureOptions options = {});
    ~Measurement();
    Measurement(const Measurement&) = delete;
    Measurement& operator=(const Measurement&) = delete;

    // Every function that ran, most inclusive cycles first.
    std::vector<FunctionCost> functions();
    void write_callgrind(std::FILE* out);
    // One line per call stack: "root;caller;callee cycles" (self cycles).
    void write_folded(std::FILE* out);
    // Source files that are not readable here are left out (genhtml needs them).
    void write_lcov(std::FILE* out, const std::string& test_name = "");

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A limit on a run's figures, checked after it.
struct Budget {
    enum Kind { TotalCycles, CallCycles, StackBytes } kind;
    std::string function;  // TotalCycles, CallCycles: the function (as the profile names it)
    uint64_t limit = 0;
};

// Bytes of the main stack used since reset: from the initial SP in the
// vector table down to the lowest MSP.
uint64_t main_stack_used(const Board& board);

// "FUNC=N" into a budget of the given kind; SimError saying what is wrong.
Budget parse_budget(Budget::Kind kind, const std::string& text);
// The budgets that the run passed, one line each ("" when none did).
// `functions` from Measurement::functions(), `stack_used` the bytes of the
// main stack used.
std::vector<std::string> check_budgets(const std::vector<Budget>& budgets, const std::vector<FunctionCost>& functions,
                                       uint64_t stack_used);

}  // namespace trelvan::sim
