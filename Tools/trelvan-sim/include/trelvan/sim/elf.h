// An Arm ELF image: its loadable segments (at their load addresses) and its
// symbols. Anything that is not a 32-bit little-endian Arm executable with a
// sound layout is refused with a SimError that says why: a file that is not a
// regular file or is larger than kMaxFileSize, program or section header
// tables of the wrong entry size or cut off by the end of the file, a segment
// whose file size exceeds its memory size, that runs past the end of the file
// or of the address space, or is larger than any memory of the board, and
// load segments that overlap where they are loaded or where they run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct Elf;      // libelf's handles, for readers that hold one open
struct Elf_Scn;

namespace trelvan::sim {

// The bytes a loader writes for one PT_LOAD segment. A segment that is loaded
// where it runs (load address = run address) carries its file bytes
// zero-filled to its memory size. One loaded elsewhere (initialised data the
// start-up copies to SRAM) carries its file bytes only: the rest of its memory
// size lies at the run address, where the start-up clears it. Segments with
// nothing to load are left out.
struct Segment {
    uint32_t addr;               // load (physical) address
    std::vector<uint8_t> data;
};

struct Symbol {
    uint32_t value;
    uint32_t size;
    bool function;
};

struct Section {
    std::string name;
    uint32_t addr;
    uint32_t size;
};

// One entry of a symbol table that has a name and is defined in the file.
struct ElfSymbol {
    const char* name;  // in libelf's string table: valid while the file is open
    uint64_t value, size;
    unsigned type, bind;  // STT_*, STB_*
};

// Calls `use` on each named, defined symbol of `symtab` (a SHT_SYMTAB
// section of `elf`), in table order; SimError "<path>: corrupt ..." where
// libelf cannot read the table.
void for_each_symbol(::Elf* elf, ::Elf_Scn* symtab, const std::string& path,
                     const std::function<void(const ElfSymbol&)>& use);

class ElfImage {
public:
    static constexpr uint64_t kMaxFileSize = 64u << 20;

    explicit ElfImage(const std::string& path);

    const std::string& path() const { return path_; }
    uint32_t entry() const { return entry_; }
    const std::vector<Segment>& segments() const { return segments_; }
    const std::vector<Section>& sections() const { return sections_; }
    std::optional<Symbol> find(const std::string& name) const;
    // The symbol's address (Thumb bit cleared); SimError if it is missing.
    uint32_t address(const std::string& name) const;
    const std::map<std::string, Symbol>& symbols() const { return symbols_; }
    // Name of the function that holds addr, or "".
    std::string function_at(uint32_t addr) const;

private:
    std::string path_;
    uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::vector<Section> sections_;
    std::map<std::string, Symbol> symbols_;
};

}  // namespace trelvan::sim
