#include "trelvan/sim/elf.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "trelvan/sim/board.h"

namespace trelvan::sim {

namespace {

struct ElfFile {
    int fd = -1;
    Elf* elf = nullptr;
    ~ElfFile() {
        if (elf) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

}  // namespace

ElfImage::ElfImage(const std::string& path) : path_(path) {
    auto fail = [&](const std::string& why) { throw SimError(path + ": " + why); };
    if (elf_version(EV_CURRENT) == EV_NONE) fail("libelf is unusable");
    ElfFile f;
    f.fd = open(path.c_str(), O_RDONLY);
    if (f.fd < 0) fail(std::strerror(errno));
    f.elf = elf_begin(f.fd, ELF_C_READ, nullptr);
    if (!f.elf || elf_kind(f.elf) != ELF_K_ELF) fail("not an ELF file");
    GElf_Ehdr eh;
    if (!gelf_getehdr(f.elf, &eh)) fail(std::string("corrupt ELF header: ") + elf_errmsg(-1));
    if (gelf_getclass(f.elf) != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
        fail("not a 32-bit little-endian Arm image");
    entry_ = uint32_t(eh.e_entry);

    size_t file_size = size_t(lseek(f.fd, 0, SEEK_END));
    size_t nph = 0;
    if (elf_getphdrnum(f.elf, &nph) != 0) fail("corrupt program headers");
    for (size_t i = 0; i < nph; ++i) {
        GElf_Phdr ph;
        if (!gelf_getphdr(f.elf, int(i), &ph)) fail("corrupt program header");
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        if (ph.p_offset + ph.p_filesz > file_size) fail("truncated: a segment extends past the end of the file");
        Segment seg{uint32_t(ph.p_paddr), std::vector<uint8_t>(ph.p_filesz, 0)};
        if (ph.p_filesz && pread(f.fd, seg.data.data(), ph.p_filesz, off_t(ph.p_offset)) != ssize_t(ph.p_filesz))
            fail("truncated segment");
        if (ph.p_filesz) segments_.push_back(std::move(seg));
    }
    if (segments_.empty()) fail("no loadable segment");

    size_t shstrndx = 0;
    if (elf_getshdrstrndx(f.elf, &shstrndx) != 0) fail("corrupt section headers");
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(f.elf, scn));) {
        GElf_Shdr sh;
        if (!gelf_getshdr(scn, &sh)) fail("corrupt section header");
        const char* name = elf_strptr(f.elf, shstrndx, sh.sh_name);
        sections_.push_back({name ? name : "", uint32_t(sh.sh_addr), uint32_t(sh.sh_size)});
        if (sh.sh_type != SHT_SYMTAB) continue;
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (!data || sh.sh_entsize == 0) fail("corrupt symbol table");
        size_t n = sh.sh_size / sh.sh_entsize;
        for (size_t i = 0; i < n; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, int(i), &sym)) fail("corrupt symbol");
            const char* sname = elf_strptr(f.elf, sh.sh_link, sym.st_name);
            if (!sname || !*sname || sym.st_shndx == SHN_UNDEF) continue;
            int type = GELF_ST_TYPE(sym.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            if (sname[0] == '$') continue;  // mapping symbols
            bool global = GELF_ST_BIND(sym.st_info) != STB_LOCAL;
            auto it = symbols_.find(sname);
            if (it != symbols_.end() && !global) continue;  // globals win over locals
            symbols_[sname] = {uint32_t(sym.st_value), uint32_t(sym.st_size), type == STT_FUNC};
        }
    }
}

std::optional<Symbol> ElfImage::find(const std::string& name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

uint32_t ElfImage::address(const std::string& name) const {
    auto s = find(name);
    if (!s) throw SimError(path_ + ": no symbol " + name);
    return s->function ? s->value & ~1u : s->value;
}

std::string ElfImage::function_at(uint32_t addr) const {
    for (const auto& [name, s] : symbols_) {
        uint32_t start = s.value & ~1u;
        if (s.function && addr >= start && addr < start + s.size) return name;
    }
    return "";
}

}  // namespace trelvan::sim
