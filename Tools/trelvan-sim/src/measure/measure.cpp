// Profiles, coverage and budgets from the recorder's counts.
#include "trelvan/sim/measure.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <map>
#include <set>

#include "trelvan/sim/board.h"
#include "trelvan/sim/elf.h"
#include "debug_info.h"
#include "recorder.h"

namespace trelvan::sim {

using namespace measure;

namespace {

// Names the code that no function of the image holds, whose function index is -1.
constexpr const char* kNoSymbol = "[no symbol]";

struct Cost {
    uint64_t i = 0, c = 0;
};

// Top five bits 11101, 11110 or 11111 start a 32-bit Thumb instruction. 0xF000 does, while 0xE7FE
// masks to 0xE000 and is a 16-bit branch.
bool is_wide(uint16_t h) { return (h & 0xF800) >= 0xE800; }

bool is_conditional_branch(uint16_t h1, uint16_t h2) {
    // Condition fields 0xE and 0xF encode UDF and SVC, so 0xD1FE is a conditional branch and
    // 0xDF00 is not. The second mask ignores the bit that tells CBZ from CBNZ: 0xB108 and 0xB908
    // both give 0xB100.
    if (!is_wide(h1)) return ((h1 & 0xF000) == 0xD000 && ((h1 >> 8) & 0xFu) < 0xE) || (h1 & 0xF500) == 0xB100;
    // The 32-bit form has its condition in bits 6 to 9 of h1, where 0xE and 0xF belong to other
    // instructions. 0xF040 with 0x8001 has condition 1 and counts.
    return (h1 & 0xF800) == 0xF000 && (h2 & 0xD000) == 0x8000 && ((h1 >> 6) & 0xFu) < 0xE;
}

// The instructions an IT instruction makes conditional (0 when h is no IT).
int it_length(uint16_t h) {
    // A low nibble of 0 is a hint such as NOP (0xBF00). Returning here also keeps zero from
    // __builtin_ctz, which is undefined for it.
    if ((h & 0xFF00) != 0xBF00 || (h & 0xF) == 0) return 0;
    // The lowest set bit ends the mask: 0xBF08 has bit 3 and covers 1 instruction, 0xBF01 has bit
    // 0 and covers 4.
    return 4 - __builtin_ctz(h & 0xFu);
}

}  // namespace

// Ties a recorder to the board for the life of a Measurement. The board is held by reference and
// must outlive it. debug stands before rec because members are built in this order and the
// recorder is built from debug.
struct Measurement::Impl {
    Board& board;
    MeasureOptions options;
    DebugInfo debug;
    Recorder rec;

    Impl(Board& b, const ElfImage& image, MeasureOptions o)
        : board(b), options(o), debug(image.path()), rec(b, debug, o.conditions) {
        // The board gets the address of rec, so an Impl must stay where it is; Measurement holds
        // it by unique_ptr.
        board.set_observer(&rec);
    }
    // Runs before rec is destroyed, so the board is not left with a pointer to a dead recorder.
    ~Impl() { board.set_observer(nullptr); }

    const std::string& name(int func) const {
        static const std::string none = kNoSymbol;
        return func >= 0 ? debug.functions()[size_t(func)].readable : none;
    }

    // Instructions and cycles at each executed address.
    std::map<uint32_t, Cost> per_instruction() {
        // Finishes the recorder before its counts are read. inclusive does not do this, so its
        // callers must have done it, directly or through this function.
        rec.finish();
        std::map<uint32_t, Cost> out;
        for (const BlockInfo& b : rec.blocks()) {
            // Starts with the complete runs and, going backwards, adds those that ended early.
            // With n 3, runs 5 and partial 1, 0, 2, instruction 2 ran 7 times, instruction 1 ran 7
            // times and instruction 0 ran 8 times.
            uint64_t runs = b.runs;
            for (uint32_t k = b.n; k-- > 0;) {
                if (!b.partial.empty()) runs += b.partial[k];  // runs that got past instruction k
                if (!runs) continue;
                Cost& c = out[b.addr + b.offsets[k]];
                c.i += runs;
                // One cycle per instruction is the base; the stalls below add the rest.
                c.c += runs;
            }
        }
        for (const auto& [addr, extra] : rec.stalls()) out[addr].c += extra;
        return out;
    }

    // Inclusive cost of every node of the call tree (children come after their parent).
    std::vector<Cost> inclusive() const {
        const auto& nodes = rec.nodes();
        std::vector<Cost> inc(nodes.size());
        // Going from the last node down to 1, a node's total is complete before it is added to its
        // parent. A child with 5 cycles under a parent with 10 of its own makes the parent 15.
        // Node 0 gathers the sum of all trees.
        for (size_t k = nodes.size(); k-- > 1;) {
            inc[k].i += nodes[k].self_i;
            inc[k].c += nodes[k].self_c;
            inc[nodes[k].parent].i += inc[k].i;
            inc[nodes[k].parent].c += inc[k].c;
        }
        return inc;
    }
};

Measurement::Measurement(Board& board, const ElfImage& image, MeasureOptions options)
    : impl_(std::make_unique<Impl>(board, image, options)) {}

// Defined where Impl is a complete type, as unique_ptr needs in order to delete it.
Measurement::~Measurement() = default;

std::vector<FunctionCost> Measurement::functions() {
    Impl& m = *impl_;
    const auto& fns = m.debug.functions();
    // Positions match debug.functions() until the sort below; the extra last element takes the
    // cost of code without a symbol.
    std::vector<FunctionCost> out(fns.size() + 1);
    for (size_t f = 0; f < fns.size(); ++f) {
        out[f].name = fns[f].readable;
        out[f].max_call_cycles = m.rec.max_call_cycles()[f];
    }
    out.back().name = kNoSymbol;
    auto slot = [&](int func) -> FunctionCost& { return func >= 0 ? out[size_t(func)] : out.back(); };
    // Inclusive: the nodes of a function that no node of the same function
    // encloses (a recursion counts once).
    m.rec.finish();
    const auto& nodes = m.rec.nodes();
    std::vector<Cost> inc = m.inclusive();
    for (size_t k = 1; k < nodes.size(); ++k) {
        FunctionCost& f = slot(nodes[k].func);
        f.calls += nodes[k].calls;
        f.self_instructions += nodes[k].self_i;
        f.self_cycles += nodes[k].self_c;
        bool nested = false;
        // Looks for the same function among the ancestors, stopping before node 0. If A with 10
        // cycles calls B with 5, which calls A again for 3, A gets 13 self cycles and 18 inclusive
        // ones, because the outer node's total already holds the inner 3.
        for (uint32_t p = nodes[k].parent; p && !nested; p = nodes[p].parent) nested = nodes[p].func == nodes[k].func;
        if (nested) continue;
        f.inclusive_instructions += inc[k].i;
        f.inclusive_cycles += inc[k].c;
    }
    if (out.back().self_instructions == 0 && out.back().calls == 0) out.pop_back();
    // Costliest first, by name on a tie. From here on a position is no longer a function index.
    std::stable_sort(out.begin(), out.end(), [](const FunctionCost& a, const FunctionCost& b) {
        return a.inclusive_cycles != b.inclusive_cycles ? a.inclusive_cycles > b.inclusive_cycles : a.name < b.name;
    });
    return out;
}

void Measurement::write_callgrind(std::FILE* out) {
    Impl& m = *impl_;
    // Has to come before the node tree is read below, since it finishes the recorder.
    auto costs = m.per_instruction();
    Cost total;
    // Self cost per function, per (file, line); calls per function, per call site.
    struct Line {
        uint32_t file, line;
        // Ordering by file first keeps a file's lines together, so fewer file switches are
        // written. Costs without a line sort last under kNoFile.
        bool operator<(const Line& o) const { return file != o.file ? file < o.file : line < o.line; }
    };
    struct Call {
        uint64_t count = 0;
        Cost inclusive;
    };
    struct Fn {
        std::map<Line, Cost> lines;
        std::map<std::tuple<Line, int>, Call> calls;  // (call site, callee)
    };
    const uint32_t kNoFile = UINT32_MAX;
    auto line_of = [&](uint32_t addr) {
        const LineRange* r = m.debug.line_at(addr);
        return r ? Line{r->file, r->line} : Line{kNoFile, 0};
    };
    std::map<int, Fn> fns;
    for (const auto& [addr, c] : costs) {
        // The function comes from the symbols and the line from DWARF, so inlined code counts for
        // the function that holds it, but under its own file and line.
        Cost& l = fns[m.debug.function_at(addr)].lines[line_of(addr)];
        l.i += c.i;
        l.c += c.c;
        total.i += c.i;
        total.c += c.c;
    }
    const auto& nodes = m.rec.nodes();
    std::vector<Cost> inc = m.inclusive();
    for (size_t k = 1; k < nodes.size(); ++k) {
        if (nodes[k].parent == 0) continue;  // a context's root: no caller
        // Nodes from different call paths merge here when caller, line of the call and callee
        // agree.
        Call& call = fns[nodes[nodes[k].parent].func].calls[{line_of(nodes[k].site), nodes[k].func}];
        call.count += nodes[k].calls;
        call.inclusive.i += inc[k].i;
        call.inclusive.c += inc[k].c;
    }
    // Function and file names are written in full once, then by number.
    std::map<std::string, int> fl_ids, fn_ids;
    auto ref = [&](std::map<std::string, int>& ids, const std::string& s) {
        // Numbers start at 1: the first use of main.c gives "(1) main.c", later ones just "(1)".
        auto [it, fresh] = ids.try_emplace(s, int(ids.size()) + 1);
        return "(" + std::to_string(it->second) + ")" + (fresh ? " " + s : "");
    };
    auto file_name = [&](uint32_t file) { return file == kNoFile ? std::string("???") : m.debug.files()[file]; };
    auto home = [&](int func) {  // the file of a function's first line
        return func >= 0 ? line_of(m.debug.functions()[size_t(func)].start) : Line{kNoFile, 0};
    };
    std::fprintf(out, "# callgrind format\nversion: 1\ncreator: trelvan-sim\npositions: line\n");
    std::fprintf(out, "event: Ir : Instructions\nevent: Cycles : Core cycles\nevents: Ir Cycles\n");
    std::fprintf(out, "summary: %" PRIu64 " %" PRIu64 "\n\n", total.i, total.c);
    for (auto& [func, fn] : fns) {
        Line h = home(func);
        std::fprintf(out, "fl=%s\nfn=%s\n", ref(fl_ids, file_name(h.file)).c_str(), ref(fn_ids, m.name(func)).c_str());
        uint32_t current = h.file;
        // Writes a switch only when the file changes: fi to a file other than the function's own,
        // fe on the way back.
        auto in_file = [&](uint32_t file) {
            if (file == current) return;
            std::fprintf(out, "%s=%s\n", file == h.file ? "fe" : "fi", ref(fl_ids, file_name(file)).c_str());
            current = file;
        };
        for (const auto& [line, c] : fn.lines) {
            in_file(line.file);
            std::fprintf(out, "%u %" PRIu64 " %" PRIu64 "\n", line.line, c.i, c.c);
        }
        for (const auto& [key, call] : fn.calls) {
            const auto& [site, callee] = key;
            // The cost line of a call starts with the site's line number, so the site's file must
            // be current. cfi names the callee's file for this call alone and leaves current as it
            // is.
            in_file(site.file);
            Line target = home(callee);
            std::fprintf(out, "cfi=%s\ncfn=%s\ncalls=%" PRIu64 " %u\n%u %" PRIu64 " %" PRIu64 "\n",
                         ref(fl_ids, file_name(target.file)).c_str(), ref(fn_ids, m.name(callee)).c_str(), call.count,
                         target.line, site.line, call.inclusive.i, call.inclusive.c);
        }
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "totals: %" PRIu64 " %" PRIu64 "\n", total.i, total.c);
}

void Measurement::write_folded(std::FILE* out) {
    Impl& m = *impl_;
    m.rec.finish();
    const auto& nodes = m.rec.nodes();
    std::map<std::string, uint64_t> stacks;
    for (size_t k = 1; k < nodes.size(); ++k) {
        // Only self cycles are written, because flame graph tools add up the frames themselves. A
        // node without any still appears in the paths of descendants that have some.
        if (!nodes[k].self_c) continue;
        std::vector<std::string> path;
        for (uint32_t n = uint32_t(k); n; n = nodes[n].parent) path.push_back(m.name(nodes[n].func));
        std::string s;
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            std::string frame = *it;
            std::replace(frame.begin(), frame.end(), ';', ':');
            s += (s.empty() ? "" : ";") + frame;
        }
        // Nodes whose paths read the same, for instance through equal readable names, share one
        // output line.
        stacks[s] += nodes[k].self_c;
    }
    for (const auto& [s, c] : stacks) std::fprintf(out, "%s %" PRIu64 "\n", s.c_str(), c);
}

void Measurement::write_lcov(std::FILE* out, const std::string& test_name) {
    Impl& m = *impl_;
    auto costs = m.per_instruction();
    auto count_at = [&](uint32_t addr) -> uint64_t {
        auto it = costs.find(addr);
        return it == costs.end() ? 0 : it->second.i;
    };
    struct Branch {
        uint32_t addr;
        bool it;  // an IT-conditional instruction (else a conditional branch)
    };
    struct File {
        std::map<uint32_t, uint64_t> lines;
        std::map<uint32_t, std::vector<Branch>> branches;
        std::vector<std::pair<uint32_t, int>> functions;  // first line, function
    };
    std::map<uint32_t, File> files;
    for (const LineRange& r : m.debug.lines()) {
        // Making the entry first lists lines that never ran with count 0. The count is the maximum
        // over the line's instructions, not the sum: three instructions run 10 times each give 10.
        uint64_t& n = files[r.file].lines[r.line];
        for (auto it = costs.lower_bound(r.start); it != costs.end() && it->first < r.end; ++it)
            n = std::max(n, it->second.i);
    }
    // Outcomes of the conditional branches that ran to their end.
    std::map<uint32_t, std::pair<uint64_t, uint64_t>> outcomes;
    for (const BlockInfo& b : m.rec.blocks()) {
        if (b.end != detail::BlockCounts::kConditional) continue;
        // Added up, so blocks that end at the same branch share one pair of counts.
        outcomes[b.last_pc].first += b.taken;
        outcomes[b.last_pc].second += b.not_taken;
    }
    std::vector<uint64_t> entries(m.debug.functions().size());
    for (const Node& n : m.rec.nodes())
        if (n.func >= 0) entries[size_t(n.func)] += n.calls;
    const auto& fns = m.debug.functions();
    for (size_t f = 0; f < fns.size(); ++f) {
        // A function whose start has no line is left out whole, its branches included.
        const LineRange* home = m.debug.line_at(fns[f].start);
        if (!home) continue;
        // The declaration's line, the same in every build (else the first line's).
        if (fns[f].decl_line) files[fns[f].decl_file].functions.push_back({fns[f].decl_line, int(f)});
        else files[home->file].functions.push_back({home->line, int(f)});
        // The function's conditional instructions, decoded from the image.
        for (uint32_t pc = fns[f].start; pc < fns[f].end;) {
            uint16_t h1 = 0, h2 = 0;
            if (!m.debug.code_halfword(pc, h1)) {
                pc += 2;
                continue;
            }
            bool wide = is_wide(h1);
            // If the second halfword cannot be read, h2 stays 0, which does not match the 32-bit
            // branch pattern.
            if (wide) m.debug.code_halfword(pc + 2, h2);
            const LineRange* r = m.debug.line_at(pc);
            if (r && is_conditional_branch(h1, h2)) files[r->file].branches[r->line].push_back({pc, false});
            uint32_t next = pc + (wide ? 4 : 2);
            // Looks ahead over the IT block with next while pc stays put; the outer loop then
            // decodes the same instructions in its own turn.
            if (int n = it_length(h1); n && m.options.conditions) {
                for (int k = 0; k < n && next < fns[f].end; ++k) {
                    uint16_t c1 = 0;
                    if (!m.debug.code_halfword(next, c1)) break;
                    if (const LineRange* cr = m.debug.line_at(next)) files[cr->file].branches[cr->line].push_back({next, true});
                    next += is_wide(c1) ? 4 : 2;
                }
            }
            pc = wide ? pc + 4 : pc + 2;
        }
    }
    for (auto& [file, data] : files) {
        const std::string& path = m.debug.files()[file];
        // A source that this machine cannot read gets no record. A relative path is tried against
        // the working directory.
        if (access(path.c_str(), R_OK) != 0) continue;
        std::fprintf(out, "TN:%s\nSF:%s\n", test_name.c_str(), path.c_str());
        std::sort(data.functions.begin(), data.functions.end());
        size_t hit = 0;
        for (const auto& [line, f] : data.functions) std::fprintf(out, "FN:%u,%s\n", line, fns[size_t(f)].name.c_str());
        for (const auto& [line, f] : data.functions) {
            std::fprintf(out, "FNDA:%" PRIu64 ",%s\n", entries[size_t(f)], fns[size_t(f)].name.c_str());
            hit += entries[size_t(f)] > 0;
        }
        std::fprintf(out, "FNF:%zu\nFNH:%zu\n", data.functions.size(), hit);
        size_t brf = 0, brh = 0;
        for (const auto& [line, list] : data.branches) {
            // k numbers the branches of a line in the order the scan above found them.
            for (size_t k = 0; k < list.size(); ++k) {
                const Branch& b = list[k];
                uint64_t reached = count_at(b.addr), yes = 0, no = 0;
                if (b.it) {
                    auto p = m.rec.passed().find(b.addr);
                    // The clamp keeps the unsigned subtraction below from wrapping. Reached 10
                    // times and passed 7 gives yes 7 and no 3.
                    yes = p == m.rec.passed().end() ? 0 : std::min(p->second, reached);
                    no = reached - yes;
                } else {
                    auto o = outcomes.find(b.addr);
                    if (o != outcomes.end()) yes = o->second.first, no = o->second.second;
                    // A branch that was reached but has no recorded outcome is written with a
                    // dash, as if never executed.
                    reached = reached && (yes || no) ? reached : 0;
                }
                for (int side = 0; side < 2; ++side) {
                    uint64_t n = side ? no : yes;
                    if (reached) std::fprintf(out, "BRDA:%u,%zu,%d,%" PRIu64 "\n", line, k, side, n);
                    else std::fprintf(out, "BRDA:%u,%zu,%d,-\n", line, k, side);
                    // Both sides count, so BRF is twice the number of branches. A branch taken 10
                    // times and never passed over adds 2 to BRF and 1 to BRH.
                    ++brf;
                    brh += reached && n;
                }
            }
        }
        std::fprintf(out, "BRF:%zu\nBRH:%zu\n", brf, brh);
        size_t lh = 0;
        for (const auto& [line, n] : data.lines) {
            std::fprintf(out, "DA:%u,%" PRIu64 "\n", line, n);
            lh += n > 0;
        }
        std::fprintf(out, "LF:%zu\nLH:%zu\nend_of_record\n", data.lines.size(), lh);
    }
}

// ---- budgets ------------------------------------------------------------------------

uint64_t main_stack_used(const Board& board) {
    // The word at address 0 is the initial main stack pointer in a Cortex-M vector table; the
    // stack grows down from it.
    uint32_t top = board.read32(0), low = board.stack_low_water().msp_low;
    // A top of 0x20002000 and a low mark of 0x20001F00 give 256 bytes. A mark at or above the top
    // gives 0, where the subtraction could wrap.
    return low < top ? top - low : 0;
}

Budget parse_budget(Budget::Kind kind, const std::string& text) {
    Budget b{kind, "", 0};
    std::string number = text;
    if (kind != Budget::StackBytes) {
        // The last = is the separator, so a name may contain one: operator==(A, B)=500 splits into
        // operator==(A, B) and 500.
        size_t eq = text.rfind('=');
        if (eq == std::string::npos || eq == 0) throw SimError("budget " + text + ": expected FUNCTION=CYCLES");
        b.function = text.substr(0, eq);
        number = text.substr(eq + 1);
    }
    // A number of 19 digits is below 2 to the 64th, so stoull cannot overflow. The digit check
    // also refuses signs and leading blanks, which stoull would accept.
    if (number.empty() || number.size() > 19 || number.find_first_not_of("0123456789") != std::string::npos)
        throw SimError("budget " + text + ": " + (number.empty() ? "no number" : "not a whole number: " + number));
    b.limit = std::stoull(number);
    return b;
}

// Gives messages in the order of the budgets, and an empty list when all are kept. Use equal to
// the limit is within budget.
std::vector<std::string> check_budgets(const std::vector<Budget>& budgets, const std::vector<FunctionCost>& functions,
                                       uint64_t stack_used) {
    std::vector<std::string> failed;
    for (const Budget& b : budgets) {
        if (b.kind == Budget::StackBytes) {
            if (stack_used > b.limit)
                failed.push_back("stack budget passed: " + std::to_string(stack_used) + " bytes of main stack used, budget " +
                                 std::to_string(b.limit));
            continue;
        }
        // The name must match in full, and the first match counts when several functions share it.
        auto f = std::find_if(functions.begin(), functions.end(), [&](const FunctionCost& c) { return c.name == b.function; });
        // An unknown name is a failure, so a budget whose function was renamed does not pass
        // unnoticed.
        if (f == functions.end()) {
            failed.push_back("budget for " + b.function + ": no such function in the image");
            continue;
        }
        uint64_t v = b.kind == Budget::TotalCycles ? f->inclusive_cycles : f->max_call_cycles;
        if (v > b.limit)
            failed.push_back("cycle budget passed: " + b.function + " took " + std::to_string(v) + " cycles" +
                             (b.kind == Budget::CallCycles ? " in one call" : " in all") + ", budget " +
                             std::to_string(b.limit));
    }
    return failed;
}

}  // namespace trelvan::sim
