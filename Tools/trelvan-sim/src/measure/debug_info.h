// What the measurements need of an image: its functions, the DWARF line
// table and the bytes of its code, read once with libelf and libdw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trelvan::sim::measure {

struct Function {
    uint32_t start = 0, end = 0;
    std::string name;      // as linked (mangled)
    std::string readable;  // demangled
    // Where the source declares it (DWARF), as lcov wants it the same in
    // every build: decl_file indexes files(); decl_line 0 when unknown.
    uint32_t decl_file = 0, decl_line = 0;
};

// Addresses [start, end) come from line `line` of files[file].
struct LineRange {
    uint32_t start = 0, end = 0;
    uint32_t file = 0, line = 0;
};

class DebugInfo {
public:
    explicit DebugInfo(const std::string& path);

    const std::vector<Function>& functions() const { return functions_; }
    const std::vector<std::string>& files() const { return files_; }
    const std::vector<LineRange>& lines() const { return lines_; }
    // Index into functions() of the function that holds addr, or -1.
    int function_at(uint32_t addr) const;
    // The line range that holds addr, or nullptr.
    const LineRange* line_at(uint32_t addr) const;
    // Thumb code at addr (not a literal pool): the halfword there, false when
    // addr holds no code.
    bool code_halfword(uint32_t addr, uint16_t& out) const;

private:
    struct CodeSection {
        uint32_t addr;
        std::vector<uint8_t> bytes;
    };
    std::vector<Function> functions_;
    std::vector<std::string> files_;
    std::vector<LineRange> lines_;
    std::vector<CodeSection> code_;
    std::vector<std::pair<uint32_t, bool>> mapping_;  // mapping symbols: address, data ($d) or code ($t)
};

}  // namespace trelvan::sim::measure
