// `trelvan-sim run` measurement options: --profile, --profile-folded,
// --coverage and the budgets.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>

#include "trelvan/sim/board.h"
#include "trelvan/sim/cli.h"
#include "trelvan/sim/elf.h"
#include "trelvan/sim/host_file.h"
#include "trelvan/sim/measure.h"

namespace trelvan::sim {

// Turns the measurement options of a run into output files and budget failures. The options are
// kept as plain text here; the MeasureRun constructor parses the budgets, sets up the Measurement
// and opens the outputs, so it belongs before the run. After the run, finish writes the files and
// then adds the budget failures to the caller's list. The three files and the cycle budgets draw
// on the Measurement, which needs the ELF image, while the stack figures come from the board
// alone.
void MeasureRunOptions::add_to(CLI::App& cmd) {
    cmd.add_option("--profile", profile_file,
                   "write instructions and cycles per function and line, with the call graph, in callgrind's format");
    cmd.add_option("--profile-folded", folded_file, "write the cycles per call stack as collapsed stacks (flame graphs)");
    cmd.add_option("--coverage", coverage_file, "write line, function and branch coverage as an lcov tracefile");
    cmd.add_option("--budget", budgets,
                   "fail (exit 1) when FUNCTION took more than CYCLES in all, calls included (FUNCTION=CYCLES); repeatable");
    cmd.add_option("--call-budget", call_budgets,
                   "fail (exit 1) when one call of FUNCTION took more than CYCLES (FUNCTION=CYCLES); repeatable");
    cmd.add_option("--stack-budget", stack_budget, "fail (exit 1) when the main stack used more than BYTES");
}

// Goes by whether the text is empty, not by its value, so a stack budget of "0" still counts as
// given.
bool MeasureRunOptions::any() const {
    return !profile_file.empty() || !folded_file.empty() || !coverage_file.empty() || !budgets.empty() ||
           !call_budgets.empty() || !stack_budget.empty();
}

std::string stack_summary(const Board& board) {
    const StackFigures& s = board.stack_low_water();
    // The word at address 0 is the initial main stack pointer of the vector table, and the stack
    // grows down from it. With 0x20010000 there and a lowest MSP of 0x2000F000 the line says 4096
    // bytes; a lowest MSP at or above the top gives 0 instead of wrapping round.
    uint32_t top = board.read32(0);
    char line[200];
    int n = std::snprintf(line, sizeof line, "main stack %u bytes used (lowest MSP 0x%08X",
                          s.msp_low < top ? top - s.msp_low : 0, s.msp_low);
    if (s.msp_limit) n += std::snprintf(line + n, sizeof line - n, ", MSPLIM 0x%08X", s.msp_limit);
    n += std::snprintf(line + n, sizeof line - n, ")");
    // UINT32_MAX marks a PSP without a low-water mark. Even with both optional parts the text
    // stays near 100 characters, so n never passes the size of the buffer.
    if (s.psp_low != UINT32_MAX) std::snprintf(line + n, sizeof line - n, "; lowest PSP 0x%08X", s.psp_low);
    return line;
}

namespace {

struct Output {
    std::string path;
    std::FILE* f = nullptr;
    // Closes what finish did not reach, for instance when the constructor throws on a later path.
    // Errors are dropped here; finish is where they are reported.
    ~Output() {
        if (f) std::fclose(f);
    }
};

}  // namespace

struct MeasureRun::Impl {
    Board& board;
    // Null when no option needs the image. It is set whenever one of the three outputs is open,
    // and finish relies on that.
    std::unique_ptr<Measurement> m;
    Output profile, folded, coverage;
    std::vector<Budget> budgets;
    explicit Impl(Board& b) : board(b) {}
};

MeasureRun::MeasureRun(const MeasureRunOptions& o, Board& board, const ElfImage* image, std::vector<RunInput> apart)
    : impl_(std::make_unique<Impl>(board)) {
    for (const auto& b : o.budgets) impl_->budgets.push_back(parse_budget(Budget::TotalCycles, b));
    for (const auto& b : o.call_budgets) impl_->budgets.push_back(parse_budget(Budget::CallCycles, b));
    if (!o.stack_budget.empty()) impl_->budgets.push_back(parse_budget(Budget::StackBytes, o.stack_budget));
    // A stack budget is left out on purpose: it works for a run without an ELF image.
    bool need_image = !o.profile_file.empty() || !o.folded_file.empty() || !o.coverage_file.empty() ||
                      !o.budgets.empty() || !o.call_budgets.empty();
    if (need_image) {
        if (!image) throw SimError("--profile, --coverage and the cycle budgets need the ELF image of the run");
        impl_->m = std::make_unique<Measurement>(board, *image, MeasureOptions{!o.coverage_file.empty()});
    }
    // Outputs opened now: a bad path is found before anything runs.
    for (auto [out, path, role] : {std::tuple{&impl_->profile, &o.profile_file, "the profile"},
                                   std::tuple{&impl_->folded, &o.folded_file, "the folded profile"},
                                   std::tuple{&impl_->coverage, &o.coverage_file, "the coverage"}}) {
        if (path->empty()) continue;
        // Checked before fopen, because mode "w" empties the file at once. Each path then joins
        // `apart`, so the same name for --profile and --coverage is refused at the second one.
        check_output_apart(*path, apart);
        apart.push_back({*path, role});
        out->path = *path;
        out->f = std::fopen(path->c_str(), "w");
        if (!out->f) throw FileError(*path, "cannot write", errno);
    }
}

// Defined here because deleting Impl needs its complete type.
MeasureRun::~MeasureRun() = default;

void MeasureRun::finish(std::vector<std::string>& failures) {
    Impl& x = *impl_;
    auto write = [&](Output& out, auto&& body) {
        if (!out.f) return;
        body(out.f);
        // ferror also catches a write that failed earlier inside body, when the last flush itself
        // succeeds. errno is saved before fclose can change it.
        bool ok = std::fflush(out.f) == 0 && !std::ferror(out.f);
        int err = errno;
        if (std::fclose(out.f) != 0 && ok) ok = false, err = errno;
        // Cleared before the throw, since fclose has released the stream even if it failed and
        // ~Output must not close it again.
        out.f = nullptr;
        if (!ok) throw FileError(out.path, "cannot write", err ? err : EIO);
    };
    write(x.profile, [&](std::FILE* f) { x.m->write_callgrind(f); });
    write(x.folded, [&](std::FILE* f) { x.m->write_folded(f); });
    write(x.coverage, [&](std::FILE* f) { x.m->write_lcov(f); });
    if (x.budgets.empty()) return;
    std::vector<FunctionCost> costs;
    // Without a Measurement the costs stay empty; the budgets can then only be a stack budget,
    // which uses main_stack_used.
    if (x.m) costs = x.m->functions();
    for (auto& line : check_budgets(x.budgets, costs, main_stack_used(x.board))) failures.push_back(line);
}

}  // namespace trelvan::sim
