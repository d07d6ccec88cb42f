// Function-call harness for the test suites: boot a firmware test image on a
// board, then call its functions by symbol and inspect memory and the trace.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "trelvan/sim/board.h"
#include "trelvan/sim/elf.h"

namespace trelvan::sim {

class Harness {
public:
    // Loads the image and runs the reset path up to main (SystemInit, data
    // copy, bss clear), so that calls see an initialised image.
    explicit Harness(const std::string& elf_path, BoardConfig config = {});

    Board& board() { return *board_; }
    const ElfImage& image() const { return image_; }
    Trace& trace() { return board_->trace(); }
    uint32_t sym(const std::string& name) const { return image_.address(name); }

    // Calls a function with up to four word arguments in r0-r3 and further
    // ones on the stack; returns r0. Throws SimError when the function does
    // not return within the instruction budget or the run stops otherwise.
    uint32_t call(const std::string& function, std::initializer_list<uint32_t> args = {},
                  uint64_t budget = kDefaultBudget);
    uint32_t call_at(uint32_t address, const std::vector<uint32_t>& args, uint64_t budget = kDefaultBudget);
    // r0 and r1 of the last call, for 64-bit results.
    uint64_t result64() const { return last_r0_ | (uint64_t(last_r1_) << 32); }
    // Instructions the last call executed.
    uint64_t last_instructions() const { return last_instructions_; }

    // Simulated SRAM for buffers: 8-byte aligned unless align says otherwise.
    uint32_t alloc(uint32_t bytes, uint32_t align = 8);
    uint32_t alloc_bytes(const std::vector<uint8_t>& bytes, uint32_t align = 8);
    void free_all();
    std::vector<uint8_t> read(uint32_t addr, uint32_t len) const;
    void write(uint32_t addr, const std::vector<uint8_t>& bytes);
    uint32_t read32(uint32_t addr) const { return board_->read32(addr); }
    void write32(uint32_t addr, uint32_t v) { board_->write32(addr, v); }

    static constexpr uint64_t kDefaultBudget = 50'000'000;

private:
    ElfImage image_;
    std::unique_ptr<Board> board_;
    uint32_t stub_ = 0;
    uint32_t arena_lo_ = 0, arena_hi_ = 0, arena_next_ = 0;
    uint32_t stack_top_ = 0;
    uint32_t last_r0_ = 0, last_r1_ = 0;
    uint64_t last_instructions_ = 0;
};

}  // namespace trelvan::sim
