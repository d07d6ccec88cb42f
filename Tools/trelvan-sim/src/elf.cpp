/*
 * Reads a 32-bit little-endian Arm ELF file into memory: the segments to load, the section list
 * and a symbol table keyed by name. The constructor does all the parsing and throws SimError on
 * the first inconsistency, checking sizes and offsets against the file before it uses them.
 * Lookups afterwards need only the stored tables, as the file is closed once construction ends.
 */
#include "trelvan/sim/elf.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "trelvan/sim/board.h"
#include "trelvan/sim/host_file.h"

#include "board_internal.h"

namespace trelvan::sim {

using detail::hex32;

namespace {

// Releases both handles on every way out of the constructor, a throw included. The libelf handle
// goes first because it works on the descriptor.
struct ElfFile {
    int fd = -1;
    Elf* elf = nullptr;
    ~ElfFile() {
        if (elf) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

}  // namespace

// Passes on each named, defined symbol in table order; duplicates and mapping symbols are left for
// the callback to sort out.
void for_each_symbol(::Elf* elf, ::Elf_Scn* symtab, const std::string& path,
                     const std::function<void(const ElfSymbol&)>& use) {
    auto fail = [&](const std::string& why) { throw SimError(path + ": " + why); };
    GElf_Shdr sh;
    if (!gelf_getshdr(symtab, &sh)) fail("corrupt section header");
    Elf_Data* data = elf_getdata(symtab, nullptr);
    // The entry size is the divisor below, so zero has to be refused here.
    if (!data || sh.sh_entsize == 0) fail("corrupt symbol table");
    size_t n = sh.sh_size / sh.sh_entsize;
    for (size_t i = 0; i < n; ++i) {
        GElf_Sym sym;
        if (!gelf_getsym(data, int(i), &sym)) fail("corrupt symbol");
        // A symbol table's sh_link is the index of the section holding its names.
        const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
        if (!name || !*name || sym.st_shndx == SHN_UNDEF) continue;
        use({name, sym.st_value, sym.st_size, unsigned(GELF_ST_TYPE(sym.st_info)), unsigned(GELF_ST_BIND(sym.st_info))});
    }
}

ElfImage::ElfImage(const std::string& path) : path_(path) {
    auto fail = [&](const std::string& why) { throw SimError(path + ": " + why); };
    // libelf requires this version handshake before elf_begin.
    if (elf_version(EV_CURRENT) == EV_NONE) fail("libelf is unusable");
    ElfFile f;
    uint64_t file_size = 0;
    f.fd = open_regular_file(path, kMaxFileSize, file_size);
    f.elf = elf_begin(f.fd, ELF_C_READ, nullptr);
    if (!f.elf || elf_kind(f.elf) != ELF_K_ELF) fail("not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(f.elf, &eh)) fail(std::string("corrupt ELF header: ") + elf_errmsg(-1));
    if (gelf_getclass(f.elf) != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
        fail("not a 32-bit little-endian Arm image");
    entry_ = uint32_t(eh.e_entry);
    // The header tables lie inside the file, in entries of their own size.
    auto check_table = [&](const char* what, uint64_t offset, uint64_t count, uint64_t entsize, uint64_t want) {
        if (count == 0) return;
        if (entsize != want)
            fail(std::string(what) + " entries of " + std::to_string(entsize) + " bytes, not " + std::to_string(want));
        // Testing the offset first keeps the subtraction from wrapping. In a 1000-byte file, one
        // 32-byte entry at offset 980 fails, as only 20 bytes remain.
        if (offset > file_size || count * entsize > file_size - offset)
            fail(std::string(what) + " table runs past the end of the file (truncated?)");
    };
    check_table("program header", eh.e_phoff, eh.e_phnum, eh.e_phentsize, sizeof(Elf32_Phdr));
    check_table("section header", eh.e_shoff, eh.e_shnum, eh.e_shentsize, sizeof(Elf32_Shdr));

    size_t nph = 0;
    if (elf_getphdrnum(f.elf, &nph) != 0) fail("corrupt program headers");
    struct Range {
        uint64_t lo, hi;
        size_t index;
    };
    std::vector<Range> loaded, running;
    for (size_t i = 0; i < nph; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(f.elf, int(i), &ph)) fail("corrupt program header");
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        std::string seg = "segment " + std::to_string(i);
        if (ph.p_filesz > ph.p_memsz) fail(seg + ": file size " + std::to_string(ph.p_filesz) +
                                           " exceeds its memory size " + std::to_string(ph.p_memsz));
        if (ph.p_offset > file_size || ph.p_filesz > file_size - ph.p_offset)
            fail("truncated: " + seg + " extends past the end of the file");
        // Bounds the buffer allocated below, whose size comes from the file.
        if (ph.p_memsz > kEflashSize)
            fail(seg + ": " + std::to_string(ph.p_memsz) + " bytes, larger than any memory of the board");
        if (ph.p_paddr + ph.p_memsz > (uint64_t(1) << 32) || ph.p_vaddr + ph.p_memsz > (uint64_t(1) << 32))
            fail(seg + " runs past the end of the address space");
        bool in_place = ph.p_paddr == ph.p_vaddr;
        // A segment that runs where it is loaded includes its zero-filled tail; one that is copied
        // elsewhere at startup supplies only its file bytes. With p_filesz 0x100 and p_memsz
        // 0x180, the first gives 0x180 bytes, the second 0x100.
        uint64_t load_size = in_place ? ph.p_memsz : ph.p_filesz;
        running.push_back({ph.p_vaddr, ph.p_vaddr + ph.p_memsz, i});
        // Nothing to load, but the run range recorded above still takes part in the overlap check.
        if (load_size == 0) continue;
        loaded.push_back({ph.p_paddr, ph.p_paddr + load_size, i});
        Segment s{uint32_t(ph.p_paddr), std::vector<uint8_t>(size_t(load_size), 0)};
        if (ph.p_filesz && pread(f.fd, s.data.data(), ph.p_filesz, off_t(ph.p_offset)) != ssize_t(ph.p_filesz))
            fail("truncated: " + seg + " cannot be read whole");
        segments_.push_back(std::move(s));
    }
    if (segments_.empty()) fail("no loadable segment");
    for (auto* ranges : {&loaded, &running}) {
        // Once sorted by start, any overlap shows up between some pair of neighbours. Ranges are
        // half-open, so one ending at 0x100 may touch another starting there.
        std::sort(ranges->begin(), ranges->end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
        for (size_t k = 1; k < ranges->size(); ++k) {
            const Range &a = (*ranges)[k - 1], &b = (*ranges)[k];
            if (b.lo < a.hi)
                fail("segments " + std::to_string(a.index) + " and " + std::to_string(b.index) + " overlap " +
                     (ranges == &loaded ? "where they are loaded" : "where they run") + " at " + hex32(uint32_t(b.lo)));
        }
    }

    size_t shstrndx = 0;
    if (elf_getshdrstrndx(f.elf, &shstrndx) != 0) fail("corrupt section headers");
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(f.elf, scn));) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) fail("corrupt section header");
        const char* name = elf_strptr(f.elf, shstrndx, sh.sh_name);
        sections_.push_back({name ? name : "", uint32_t(sh.sh_addr), uint32_t(sh.sh_size)});
        if (sh.sh_type != SHT_SYMTAB) continue;
        for_each_symbol(f.elf, scn, path, [&](const ElfSymbol& sym) {
            if (sym.type != STT_FUNC && sym.type != STT_OBJECT && sym.type != STT_NOTYPE) return;
            if (sym.name[0] == '$') return;  // mapping symbols
            bool global = sym.bind != STB_LOCAL;
            auto it = symbols_.find(sym.name);
            // A local never replaces an existing entry, so the first of several locals stays,
            // while a later non-local symbol, weak ones included, overwrites whatever is there.
            if (it != symbols_.end() && !global) return;  // globals win over locals
            symbols_[sym.name] = {uint32_t(sym.value), uint32_t(sym.size), sym.type == STT_FUNC};
        });
    }
}

std::optional<Symbol> ElfImage::find(const std::string& name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

// Bit 0 of a function symbol marks Thumb code and is cleared: 0x08000101 becomes 0x08000100. Data
// addresses are returned unchanged.
uint32_t ElfImage::address(const std::string& name) const {
    auto s = find(name);
    if (!s) throw SimError(path_ + ": no symbol " + name);
    return s->function ? s->value & ~1u : s->value;
}

std::string ElfImage::function_at(uint32_t addr) const {
    for (const auto& [name, s] : symbols_) {
        uint32_t start = s.value & ~1u;
        // The end is exclusive, so a function symbol of size 0 matches no address. Where functions
        // share a range, the first in map order is returned.
        if (s.function && addr >= start && addr < start + s.size) return name;
    }
    return "";
}

}  // namespace trelvan::sim
