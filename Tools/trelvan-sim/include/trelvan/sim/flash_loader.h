// Flash OS host: programs the board's eflash through a flash download
// algorithm (an FLM image), as a debugger does with a real probe.
//
// Use: FlashAlgorithm reads the FLM (entry points and the FlashDevice record,
// found by its symbol); FlashLoader lays it out in the board's SRAM and calls
// its entry points; FlashLoader::program erases, programs and verifies an
// image. Bad input (a corrupt FLM, a missing symbol, a record outside the
// eflash, an image outside the device) throws SimError; an operation that
// fails on the board (time-out, fault, failure result, verify mismatch, stack
// overflow) throws FlashError.
//
// SRAM layout from the load address (4-byte aligned):
//   return stub (BKPT #0) and fault stub (BKPT #1), 4 bytes
//   PrgCode and PrgData as linked; R9 holds the address of PrgData
//   stack canary, then the stack (SP starts at its top)
//   page buffer, szPage bytes
//   vector table for the fault catch, every entry the fault stub
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trelvan/sim/board.h"
#include "trelvan/sim/elf.h"

namespace trelvan::sim {

// An operation that the algorithm or the eflash failed on the board.
class FlashError : public SimError {
public:
    using SimError::SimError;
};

// One run of equal sectors: from `offset` (relative to the device address)
// up to the next run or the end of the device.
struct FlashSectorRun {
    uint32_t size;
    uint32_t offset;
};

// The FlashDevice record (4256 bytes, little-endian).
struct FlashDeviceInfo {
    static constexpr size_t kRecordSize = 4256;
    static constexpr size_t kMaxSectors = 512;
    static constexpr uint32_t kMaxPage = 65536;
    // Time-outs a record may give (a real part programs a page in well under
    // a second and erases its whole array in under a minute).
    static constexpr uint32_t kMaxProgramTimeoutMs = 10'000;
    static constexpr uint32_t kMaxEraseTimeoutMs = 120'000;

    uint16_t version = 0;
    std::string name;
    uint16_t type = 0;
    uint32_t address = 0;
    uint32_t size = 0;
    uint32_t page_size = 0;
    uint8_t empty = 0xFF;
    uint32_t program_timeout_ms = 0;
    uint32_t erase_timeout_ms = 0;
    std::vector<FlashSectorRun> sectors;  // the runs before SECTOR_END
    size_t end_marker_index = 0;          // index of SECTOR_END in the list

    struct Sector {
        uint32_t addr;  // absolute
        uint32_t size;
    };
    // The sector that holds the absolute address addr (inside the device).
    Sector sector_at(uint32_t addr) const;
};

// Parses and checks a record; `where` names it in error messages.
FlashDeviceInfo parse_flash_device(std::span<const uint8_t> record, const std::string& where);

// A flash download algorithm read from its ELF image.
class FlashAlgorithm {
public:
    explicit FlashAlgorithm(const std::string& path);

    const std::string& path() const { return path_; }
    const FlashDeviceInfo& device() const { return device_; }
    // PrgCode then PrgData, as linked from the start of PrgCode.
    const std::vector<uint8_t>& blob() const { return blob_; }
    uint32_t code_size() const { return code_size_; }
    uint32_t data_offset() const { return data_offset_; }
    // Offset of an entry point from the start of PrgCode; EraseChip is optional.
    std::optional<uint32_t> entry(const std::string& name) const;

private:
    std::string path_;
    FlashDeviceInfo device_;
    std::vector<uint8_t> blob_;
    uint32_t code_size_ = 0;
    uint32_t data_offset_ = 0;
    std::vector<std::pair<std::string, uint32_t>> entries_;
};

// Init's fnc argument.
enum class FlashPhase : uint32_t { Erase = 1, Program = 2, Verify = 3 };

struct FlashLoaderConfig {
    uint32_t load_address = kSramBase;
    uint32_t stack_size = 512;
    uint32_t init_timeout_ms = 1000;  // Init and UnInit; the record times the rest
};

struct FlashProgress {
    FlashPhase phase;
    uint32_t done;
    uint32_t total;
};

// What program() did.
struct FlashSummary {
    uint32_t sectors_erased = 0;  // 0 with a chip erase
    bool chip_erased = false;
    uint32_t pages_programmed = 0;
    uint32_t bytes = 0;  // image bytes
};

class FlashLoader {
public:
    // Lays the algorithm out in SRAM; SimError if it does not fit there or if
    // the record's device does not lie in the board's eflash.
    FlashLoader(Board& board, const FlashAlgorithm& algo, FlashLoaderConfig config = {});

    // Entry points: one call each, returning the algorithm's result. Each
    // call is bounded in virtual time (toProg, toErase, or init_timeout_ms;
    // EraseChip takes toErase, the record giving no time of its own) and
    // followed by the stack canary check. A call sets the board's time limit
    // and clears it afterwards.
    uint32_t init(uint32_t adr, uint32_t clk, uint32_t fnc);
    uint32_t uninit(uint32_t fnc);
    uint32_t erase_chip();
    uint32_t erase_sector(uint32_t adr);
    // Copies bytes into the page buffer and programs sz bytes from it
    // (sz = bytes.size() unless given); SimError for more than szPage.
    uint32_t program_page(uint32_t adr, std::span<const uint8_t> bytes);
    uint32_t program_page(uint32_t adr, std::span<const uint8_t> bytes, uint32_t sz);
    // Any entry point with up to four raw word arguments (r0-r3), bounded by
    // timeout_ms; SimError for more.
    uint32_t call(const std::string& entry, std::initializer_list<uint32_t> args, uint32_t timeout_ms);

    // Erases every sector the image touches (or the chip), programs it page
    // by page padding with valEmpty, reads it back and compares, with Init
    // and UnInit around each phase. Segments must lie inside the device.
    FlashSummary program(const std::vector<Segment>& image, bool chip_erase = false);
    std::function<void(const FlashProgress&)> on_progress;

    const FlashAlgorithm& algorithm() const { return algo_; }
    uint32_t code_base() const { return code_base_; }
    uint32_t static_base() const { return code_base_ + algo_.data_offset(); }
    uint32_t stack_top() const { return stack_top_; }
    uint32_t page_buffer() const { return buffer_; }
    uint32_t end() const { return end_; }

private:
    void report(FlashPhase phase, uint32_t done, uint32_t total);
    void check_ok(const std::string& what, uint32_t result);

    Board& board_;
    const FlashAlgorithm& algo_;
    FlashLoaderConfig config_;
    uint32_t stub_ = 0, fault_stub_ = 0, code_base_ = 0;
    uint32_t canary_ = 0, stack_top_ = 0, buffer_ = 0, vectors_ = 0, end_ = 0;
};

// The loadable segments of an image that lie in the eflash; SRAM segments are
// left out. SimError for a segment that is partly in the eflash or elsewhere.
std::vector<Segment> eflash_segments(const ElfImage& image);

}  // namespace trelvan::sim
