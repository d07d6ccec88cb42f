// An Arm ELF image: its loadable segments (at their load addresses) and its
// symbols. Anything that is not a 32-bit little-endian Arm executable is
// refused with a SimError that says why.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trelvan::sim {

struct Segment {
    uint32_t addr;               // load (physical) address
    std::vector<uint8_t> data;   // file bytes, zero-filled to the memory size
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

class ElfImage {
public:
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
