/*
 * Turns an ELF image into sorted address tables and answers lookups in them by binary search. The
 * constructor does all the reading: sections and symbols give the code bytes, the mapping symbols
 * and the functions, then the DWARF units give the line ranges, and last the declarations are
 * joined to the functions. The order counts, because line ranges are cut with function_at, which
 * needs the functions sorted and trimmed first. What is kept is copied out, so the libelf and
 * libdw handles close when the constructor ends, also when it throws.
 */
#include "debug_info.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "trelvan/sim/board.h"
#include "trelvan/sim/elf.h"
#include "trelvan/sim/host_file.h"

namespace trelvan::sim::measure {

namespace {

// The demangler allocates its result with malloc, hence free and not delete. A name it rejects,
// such as the C name main, comes back unchanged.
std::string demangle(const std::string& name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || !d) return name;
    std::string out(d);
    std::free(d);
    return out;
}

struct Handles {
    int fd = -1;
    Elf* elf = nullptr;
    Dwarf* dw = nullptr;
    ~Handles() {
        // The Dwarf is opened on the Elf and the Elf on the descriptor, so they close in the
        // reverse order.
        if (dw) dwarf_end(dw);
        if (elf) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

// The declaration of every subprogram with code: its address, file, line.
void declarations(Dwarf_Die* parent, int depth, std::map<uint32_t, std::pair<std::string, int>>& out) {
    Dwarf_Die die;
    // The unit is depth 0, and nesting beyond 8 levels is not followed. A nonzero result of
    // dwarf_child means no child or an error; both end the walk here.
    if (depth > 8 || dwarf_child(parent, &die) != 0) return;
    do {
        int tag = dwarf_tag(&die);
        if (tag == DW_TAG_subprogram) {
            Dwarf_Addr lo = 0;
            int line = 0;
            const char* file = dwarf_decl_file(&die);
            // dwarf_lowpc fails for an entry without code of its own, such as a mere declaration.
            // Clearing bit 0 makes the key match Function::start, and try_emplace keeps the first
            // entry when an address turns up twice.
            if (dwarf_lowpc(&die, &lo) == 0 && lo != 0 && lo <= UINT32_MAX && file && dwarf_decl_line(&die, &line) == 0)
                out.try_emplace(uint32_t(lo) & ~1u, file, line);
        } else if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type) {
            declarations(&die, depth + 1, out);
        }
    } while (dwarf_siblingof(&die, &die) == 0);
}

// Symbol binding as a preference when several names share an address.
int rank(int bind) { return bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 2 : 1; }

}  // namespace

DebugInfo::DebugInfo(const std::string& path) {
    auto fail = [&](const std::string& why) { throw SimError(path + ": " + why); };
    if (elf_version(EV_CURRENT) == EV_NONE) fail("libelf is unusable");
    Handles h;
    uint64_t size = 0;
    h.fd = open_regular_file(path, ElfImage::kMaxFileSize, size);
    h.elf = elf_begin(h.fd, ELF_C_READ, nullptr);
    if (!h.elf || elf_kind(h.elf) != ELF_K_ELF) fail("not an ELF file");

    // Functions (one name per address: global, then local, then weak) and
    // the mapping symbols that tell code from literal pools.
    struct Candidate {
        uint32_t start, size;
        int rank;
        std::string name;
    };
    std::map<uint32_t, Candidate> by_addr;
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(h.elf, scn));) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) fail("corrupt section header");
        if (sh.sh_type == SHT_PROGBITS && (sh.sh_flags & SHF_EXECINSTR) && (sh.sh_flags & SHF_ALLOC) && sh.sh_size) {
            Elf_Data* data = elf_getdata(scn, nullptr);
            // Checked before the copy, which reads d_size bytes from the buffer.
            if (!data || data->d_size != sh.sh_size) fail("corrupt code section");
            const auto* p = static_cast<const uint8_t*>(data->d_buf);
            code_.push_back({uint32_t(sh.sh_addr), std::vector<uint8_t>(p, p + data->d_size)});
        }
        if (sh.sh_type != SHT_SYMTAB) continue;
        for_each_symbol(h.elf, scn, path, [&](const ElfSymbol& sym) {
            const char* name = sym.name;
            // Only the first two characters count, so $d.3 works like $d. Names that start with $
            // never become function candidates.
            if (name[0] == '$') {
                if (name[1] == 'd' || name[1] == 't') mapping_.push_back({uint32_t(sym.value), name[1] == 'd'});
                return;
            }
            if (sym.type != STT_FUNC || sym.size == 0) return;
            // Thumb function symbols have bit 0 set: 0x08000101 names the code at 0x08000100.
            uint32_t start = uint32_t(sym.value) & ~1u;
            Candidate c{start, uint32_t(sym.size), rank(int(sym.bind)), name};
            // On equal rank the name that sorts first wins, so the choice does not hang on the
            // order of the symbol table.
            auto [it, fresh] = by_addr.try_emplace(start, c);
            if (!fresh && (c.rank < it->second.rank || (c.rank == it->second.rank && c.name < it->second.name)))
                it->second = c;
        });
    }
    // The map runs in address order, so functions_ comes out sorted. The end is computed in 64
    // bits, so a size that runs past the 32-bit space is noticed and does not wrap.
    for (auto& [start, c] : by_addr) {
        uint64_t end = uint64_t(start) + c.size;
        if (end > UINT32_MAX) continue;
        functions_.push_back({start, uint32_t(end), c.name, demangle(c.name)});
    }
    // Functions do not overlap: one that starts inside the one before ends that one.
    for (size_t i = 1; i < functions_.size(); ++i)
        functions_[i - 1].end = std::min(functions_[i - 1].end, functions_[i].start);
    // At equal addresses false sorts before true, so a $d lands after a $t and code_halfword takes
    // the address as data.
    std::sort(mapping_.begin(), mapping_.end());

    // The line table. libdw gives each unit's rows sorted by address, and
    // the linker leaves the rows of the code it dropped at address 0 (where
    // the vector table lies): a row counts inside the unit's address ranges
    // that do not start at 0, up to the next higher address in the unit (of
    // rows at one address the last is the instruction's line), and inside a
    // function.
    h.dw = dwarf_begin_elf(h.elf, DWARF_C_READ, nullptr);
    if (!h.dw) return;  // no DWARF: functions only
    std::map<std::string, uint32_t> file_ids;
    auto file_id = [&](const std::string& name) {
        // "dir/../other/x.c" as "other/x.c": one file, one record.
        std::string f = std::filesystem::path(name).lexically_normal().string();
        // The new id is the size before the push, which is the index the name then gets in files_.
        auto [it, fresh] = file_ids.try_emplace(f, uint32_t(files_.size()));
        if (fresh) files_.push_back(f);
        return it->second;
    };
    std::map<uint32_t, std::pair<std::string, int>> decls;
    Dwarf_Off off = 0, next = 0;
    size_t header = 0;
    while (dwarf_nextcu(h.dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines* lines = nullptr;
        size_t count = 0;
        if (dwarf_offdie(h.dw, off + header, &cu)) declarations(&cu, 0, decls);
        if (dwarf_offdie(h.dw, off + header, &cu) && dwarf_getsrclines(&cu, &lines, &count) == 0) {
            std::vector<std::pair<uint32_t, uint32_t>> ranges;
            Dwarf_Addr base = 0, lo = 0, hi = 0;
            // dwarf_ranges returns the cursor for the next call, 0 at the end and a negative
            // number on an error.
            for (ptrdiff_t r = 0; (r = dwarf_ranges(&cu, r, &base, &lo, &hi)) > 0;)
                if (lo != 0 && hi > lo && hi <= UINT32_MAX) ranges.push_back({uint32_t(lo), uint32_t(hi)});
            auto range_end = [&](uint32_t a) -> uint32_t {
                for (const auto& [rlo, rhi] : ranges)
                    if (a >= rlo && a < rhi) return rhi;
                return 0;
            };
            struct Row {
                uint32_t addr;
                const char* file;
                int line;
                bool end;
            };
            std::vector<Row> rows;
            for (size_t i = 0; i < count; ++i) {
                Dwarf_Line* l = dwarf_onesrcline(lines, i);
                Dwarf_Addr a = 0;
                int line = 0;
                bool end = false;
                if (!l || dwarf_lineaddr(l, &a) != 0 || dwarf_lineno(l, &line) != 0 || dwarf_lineendsequence(l, &end) != 0 ||
                    a > UINT32_MAX)
                    continue;
                const char* file = dwarf_linesrc(l, nullptr, nullptr);
                // End-of-sequence rows are kept: they give no range themselves but stop the row
                // before them.
                rows.push_back({uint32_t(a), file ? file : "", line, end});
            }
            for (size_t k = 0; k < rows.size(); ++k) {
                const Row& r = rows[k];
                if (r.end || (k + 1 < rows.size() && rows[k + 1].addr == r.addr)) continue;
                uint32_t stop = range_end(r.addr);
                int f = function_at(r.addr);
                if (!stop || f < 0 || r.line <= 0 || !*r.file) continue;
                stop = std::min(stop, functions_[size_t(f)].end);
                if (k + 1 < rows.size()) stop = std::min(stop, rows[k + 1].addr);
                if (stop <= r.addr) continue;
                lines_.push_back({r.addr, stop, file_id(r.file), uint32_t(r.line)});
            }
        }
        off = next;
    }
    // Units need not come in address order, but line_at needs the ranges sorted.
    std::sort(lines_.begin(), lines_.end(), [](const LineRange& a, const LineRange& b) { return a.start < b.start; });
    for (Function& f : functions_) {
        // The join needs the exact start address. A declaration may bring in a file that has no
        // line range, which file_id then appends to files_.
        auto d = decls.find(f.start);
        if (d == decls.end() || d->second.second <= 0) continue;
        f.decl_file = file_id(d->second.first);
        f.decl_line = uint32_t(d->second.second);
    }
}

int DebugInfo::function_at(uint32_t addr) const {
    auto it = std::upper_bound(functions_.begin(), functions_.end(), addr,
                               [](uint32_t a, const Function& f) { return a < f.start; });
    if (it == functions_.begin()) return -1;
    // The last function that starts at or below addr is the one candidate. With [0x100, 0x120) and
    // [0x130, 0x140), 0x124 picks the first, lies past its end and gives -1.
    --it;
    return addr < it->end ? int(it - functions_.begin()) : -1;
}

// Same search as function_at. The pointer leads into lines_, which only the constructor fills, so
// it is valid as long as this object.
const LineRange* DebugInfo::line_at(uint32_t addr) const {
    auto it = std::upper_bound(lines_.begin(), lines_.end(), addr,
                               [](uint32_t a, const LineRange& r) { return a < r.start; });
    if (it == lines_.begin()) return nullptr;
    --it;
    return addr < it->end ? &*it : nullptr;
}

bool DebugInfo::code_halfword(uint32_t addr, uint16_t& out) const {
    // Searching with true puts m past a $d at addr itself, so the entry before m is the last one
    // at or below addr. An address before the first mapping symbol counts as code.
    auto m = std::upper_bound(mapping_.begin(), mapping_.end(), std::pair<uint32_t, bool>(addr, true));
    if (m != mapping_.begin() && std::prev(m)->second) return false;  // after a $d
    for (const CodeSection& s : code_) {
        // Both bytes must lie in the section; out stays untouched when the result is false.
        if (addr >= s.addr && addr - s.addr + 2 <= s.bytes.size()) {
            std::memcpy(&out, s.bytes.data() + (addr - s.addr), 2);
            return true;
        }
    }
    return false;
}

}  // namespace trelvan::sim::measure
