/*
 * Loads a flash algorithm from an ELF file into the simulated board's SRAM and runs its entry
 * points on the simulated core to erase, program and verify the eflash. FlashAlgorithm turns the
 * file into a position-independent blob, entry offsets and a checked device record; FlashLoader
 * lays these out in SRAM once, and call() then sets registers, runs the core and judges how it
 * stopped. program() builds on this: it plans pages and sectors, brackets the erase, program and
 * verify phases with Init and UnInit, and finally compares the whole eflash with a prediction made
 * beforehand.
 */
#include "trelvan/sim/flash_loader.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "trelvan/sim/nvic.h"  // Scb: the fault catch points VTOR at the loader's table
#include "board_internal.h"

namespace trelvan::sim {

using detail::hex32;

namespace {

constexpr uint16_t kBkptReturn = 0xBE00;  // BKPT #0: the entry point returned
constexpr uint16_t kBkptFault = 0xBE01;   // BKPT #1: an exception was taken
// Two 16-bit BKPT instructions, the return stub and then the fault stub. Four bytes also keep the
// code that follows word-aligned.
constexpr uint32_t kStubBytes = 4;
constexpr uint32_t kCanary = 0xC5AC0DE5;
// Two words make 8 bytes, so the guard area does not disturb the 8-byte alignment of the stack
// above it.
constexpr uint32_t kCanaryWords = 2;
// 16 system entries and 64 interrupts take 80 * 4 = 320 bytes, which rounds up to the 512-byte
// alignment below.
constexpr uint32_t kVectorEntries = 16 + 64;
constexpr uint32_t kVectorAlign = 512;  // VTOR: table size rounded up to a power of two
constexpr uint32_t kXpsrThumb = 1u << 24;
// Ends the sector list when it stands in both the size and the offset of an entry; in one field
// alone it is checked as ordinary data and refused.
constexpr uint32_t kSectorEnd = 0xFFFFFFFF;
constexpr uint32_t kVtorOffset = 0x08;

// Assembles the value byte by byte, so neither the alignment of the record nor the host's byte
// order matters. The caller must make sure that at + 3 is in range.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// 64-bit, so that a layout asking for more than the address space stays too big.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Copies the bytes of [addr, addr + len) that the image's segments hold into
// out; returns how many bytes were covered.
size_t copy_from_segments(const ElfImage& image, uint32_t addr, std::span<uint8_t> out) {
    size_t covered = 0;
    // 64-bit bounds: a segment that ends exactly at 4 GB would otherwise get an end of 0 and look
    // empty.
    uint64_t lo = addr, hi = uint64_t(addr) + out.size();
    for (const auto& seg : image.segments()) {
        uint64_t s = seg.addr, e = uint64_t(seg.addr) + seg.data.size();
        // The overlap of the request and the segment. For a request of 0x100..0x180 and a segment
        // at 0x140..0x200, a is 0x140 and b is 0x180, so 0x40 bytes go to out + 0x40. Bytes that
        // no segment holds keep what the caller put in out.
        uint64_t a = std::max(lo, s), b = std::min(hi, e);
        if (a >= b) continue;
        std::memcpy(out.data() + (a - lo), seg.data.data() + (a - s), size_t(b - a));
        covered += size_t(b - a);
    }
    return covered;
}

// Returns a pointer into the image's own section list, so it must not be used after the image is
// gone; null when no section has the name.
const Section* section(const ElfImage& image, const std::string& name) {
    for (const auto& s : image.sections())
        if (s.name == name) return &s;
    return nullptr;
}

}  // namespace

// ---- the device record ------------------------------------------------------

FlashDeviceInfo::Sector FlashDeviceInfo::sector_at(uint32_t addr) const {
    uint32_t off = addr - address;
    // Runs rise by offset, so walking from the last one finds the run that holds the address: the
    // first whose offset is not above it. With runs of 0x4000 at 0 and 0x10000 at 0x10000, offset
    // 0x2A000 falls in the second run with k = 0x1A000 / 0x10000 = 1, so the sector starts at
    // 0x20000. The device's end is not checked here; callers do that.
    for (size_t i = sectors.size(); i-- > 0;) {
        const auto& run = sectors[i];
        if (off < run.offset) continue;
        uint32_t k = (off - run.offset) / run.size;
        return {address + run.offset + k * run.size, run.size};
    }
    throw SimError("address " + hex32(addr) + " is in no sector of " + name);
}

// Decodes the fixed-layout record and refuses values the loader could not work with. Later code
// divides by page_size and by the sector sizes without checking again, so the checks here must
// stay at least as strict. The exact size is tested first because the reads below use fixed
// offsets.
FlashDeviceInfo parse_flash_device(std::span<const uint8_t> r, const std::string& where) {
    auto bad = [&](const std::string& why) { throw SimError(where + ": bad FlashDevice record: " + why); };
    if (r.size() != FlashDeviceInfo::kRecordSize)
        bad(std::to_string(r.size()) + " bytes, not " + std::to_string(FlashDeviceInfo::kRecordSize));
    FlashDeviceInfo d;
    d.version = le16(r, 0);
    auto name = r.subspan(2, 128);
    auto nul = std::find(name.begin(), name.end(), 0);
    if (nul == name.end()) bad("device name is not terminated");
    d.name.assign(name.begin(), nul);
    d.type = le16(r, 130);
    d.address = le32(r, 132);
    d.size = le32(r, 136);
    d.page_size = le32(r, 140);
    d.empty = r[148];
    d.program_timeout_ms = le32(r, 152);
    d.erase_timeout_ms = le32(r, 156);

    if (d.size == 0) bad("device size is 0");
    // A device that ends exactly at 4 GB passes: the sum is then equal to 1 << 32, not above it.
    if (uint64_t(d.address) + d.size > (uint64_t(1) << 32)) bad("device runs past the end of the address space");
    if (d.page_size == 0 || d.page_size % 4 || d.page_size > FlashDeviceInfo::kMaxPage)
        bad("page size " + std::to_string(d.page_size) + " is not a multiple of 4 from 4 to 65536");
    if (d.program_timeout_ms == 0 || d.program_timeout_ms > FlashDeviceInfo::kMaxProgramTimeoutMs)
        bad("toProg " + std::to_string(d.program_timeout_ms) + " ms is outside 1.." +
            std::to_string(FlashDeviceInfo::kMaxProgramTimeoutMs));
    if (d.erase_timeout_ms == 0 || d.erase_timeout_ms > FlashDeviceInfo::kMaxEraseTimeoutMs)
        bad("toErase " + std::to_string(d.erase_timeout_ms) + " ms is outside 1.." +
            std::to_string(FlashDeviceInfo::kMaxEraseTimeoutMs));
    for (size_t i = 0; i < FlashDeviceInfo::kMaxSectors; ++i) {
        uint32_t size = le32(r, 160 + 8 * i), offset = le32(r, 164 + 8 * i);
        if (size == kSectorEnd && offset == kSectorEnd) {
            d.end_marker_index = i;
            break;
        }
        if (size == 0 || size % 4 || size > d.size)
            bad("sector run " + std::to_string(i) + " has size " + std::to_string(size) +
                ", not a multiple of 4 from 4 to the device size");
        if (offset >= d.size) bad("sector run " + std::to_string(i) + " starts past the end of the device");
        // The first run must start at 0 so that each offset in the device belongs to a run, and
        // later ones must rise strictly, because sector_at() searches by offset and an equal
        // offset would hide a run.
        if (i == 0 ? offset != 0 : offset <= d.sectors.back().offset)
            bad("sector runs must start at 0 and rise (run " + std::to_string(i) + ")");
        d.sectors.push_back({size, offset});
    }
    if (d.sectors.empty()) bad("no sector run before the end marker");
    // A marker at index 0 leaves no sectors and is refused one line earlier, so 0 here means the
    // loop used up the entries without meeting a marker.
    if (d.end_marker_index == 0) bad("sector list has no end marker");
    // Each run is whole sectors up to the next run (the last one up to the end).
    for (size_t i = 0; i < d.sectors.size(); ++i) {
        // A run of 0x4000 sectors at 0 followed by a run at 0x10000 holds 0x10000 / 0x4000 = 4
        // sectors. A remainder would let sector_at() return a sector that reaches into the next
        // run.
        uint32_t next = i + 1 < d.sectors.size() ? d.sectors[i + 1].offset : d.size;
        if ((next - d.sectors[i].offset) % d.sectors[i].size)
            bad("sector run " + std::to_string(i) + " is not a whole number of its sectors");
    }
    return d;
}

// ---- the algorithm image ----------------------------------------------------

FlashAlgorithm::FlashAlgorithm(const std::string& path) : path_(path) {
    ElfImage image(path);
    auto bad = [&](const std::string& why) { throw SimError(path + ": " + why); };
    const Section* code = section(image, "PrgCode");
    const Section* data = section(image, "PrgData");
    if (!code || !data) bad("no PrgCode or PrgData section: not a flash algorithm");
    // 64 bits: section addresses near 4 GB must not wrap into a small layout.
    uint64_t code_end = uint64_t(code->addr) + code->size, data_end = uint64_t(data->addr) + data->size;
    if (data->addr < code_end) bad("PrgData does not follow PrgCode");
    // Bounds the blob before it is allocated, so a file with far-apart sections cannot ask for a
    // huge buffer.
    if (data_end - code->addr > kSramSize)
        bad("PrgCode and PrgData span " + std::to_string(data_end - code->addr) + " bytes, more than the SRAM");
    code_size_ = code->size;
    data_offset_ = data->addr - code->addr;
    // One block from the start of PrgCode to the end of PrgData, any gap between them included, so
    // that code and data keep their distance when moved to the load address. It starts as zeros,
    // which stand for whatever the file does not hold.
    blob_.assign(size_t(data_offset_) + data->size, 0);
    std::vector<uint8_t> code_bytes(code->size);
    // Only the count matters here: the code must be in the file in full. The bytes themselves
    // reach the blob in the next copy, whose count is deliberately not checked.
    if (copy_from_segments(image, code->addr, code_bytes) != code->size) bad("PrgCode is not loadable");
    // PrgData may be zero-initialised (not in the file).
    copy_from_segments(image, code->addr, blob_);

    for (const char* name : {"Init", "UnInit", "EraseSector", "ProgramPage", "EraseChip"}) {
        auto sym = image.find(name);
        if (!sym) {
            // EraseChip is optional. An algorithm without it loads normally, and call() throws if
            // a chip erase is requested later.
            if (std::string(name) == "EraseChip") continue;
            bad(std::string("no symbol ") + name + ": not a flash algorithm");
        }
        // Bit 0 of a Thumb function symbol marks the instruction set and is not part of the
        // address: 0x101 means code at 0x100. The offset is stored relative to PrgCode, so call()
        // can add it to any load base.
        uint32_t at = sym->value & ~1u;
        if (at < code->addr || at >= code_end) bad(std::string(name) + " lies outside PrgCode");
        entries_.emplace_back(name, at - code->addr);
    }

    auto dev = image.find("FlashDevice");
    if (!dev) bad("no symbol FlashDevice: not a flash algorithm");
    // A size of 0 means that the symbol table gives none; the record is then still read at its
    // full length.
    if (dev->size != 0 && dev->size != FlashDeviceInfo::kRecordSize)
        bad("FlashDevice is " + std::to_string(dev->size) + " bytes, not " +
            std::to_string(FlashDeviceInfo::kRecordSize));
    std::vector<uint8_t> record(FlashDeviceInfo::kRecordSize);
    if (copy_from_segments(image, dev->value, record) != record.size()) bad("FlashDevice record is not in the file");
    device_ = parse_flash_device(record, path);
}

std::optional<uint32_t> FlashAlgorithm::entry(const std::string& name) const {
    for (const auto& [n, off] : entries_)
        if (n == name) return off;
    return std::nullopt;
}

// ---- the loader -------------------------------------------------------------

FlashLoader::FlashLoader(Board& board, const FlashAlgorithm& algo, FlashLoaderConfig config)
    : board_(board), algo_(algo), config_(config) {
    // Plans the SRAM from the load address upwards: stubs, blob, canary, stack, page buffer,
    // vector table. With a 512-aligned load address, a blob of 0x3F0 bytes, a stack of 0x400 and
    // pages of 0x400, the canary lies at +0x3F8, the stack top and buffer at +0x800, the table at
    // +0xC00 and the end at +0xD40. All sums are 64-bit until the layout is known to fit.
    const auto& d = algo.device();
    if (uint64_t(d.address) + d.size > kEflashBase + kEflashSize || d.address < kEflashBase)
        throw SimError(algo.path() + ": the record describes " + hex32(d.address) + ".." +
                       hex32(uint32_t(d.address + d.size - 1)) + ", outside the eflash (" + hex32(kEflashBase) + ".." +
                       hex32(kEflashBase + kEflashSize - 1) + ")");
    uint32_t l = config.load_address;
    if (l % 4 || l < kSramBase || l >= kSramBase + kSramSize)
        throw SimError("load address " + hex32(l) + " is not a word-aligned SRAM address");
    stub_ = l;
    fault_stub_ = l + 2;
    code_base_ = l + kStubBytes;
    uint64_t canary = align_up(uint64_t(code_base_) + algo.blob().size(), 8);
    uint64_t top = canary + 4 * kCanaryWords + align_up(config.stack_size, 8);
    // The stack grows down from top while the page buffer grows up from it, so both can start at
    // the same address.
    uint64_t buffer = top;
    uint64_t vectors = align_up(buffer + d.page_size, kVectorAlign);
    uint64_t end = vectors + 4 * kVectorEntries;
    if (end > kSramBase + kSramSize)
        throw SimError("the flash algorithm with its stack and page buffer needs " + std::to_string(end - l) +
                       " bytes of SRAM from " + hex32(l) + ": it does not fit");
    canary_ = uint32_t(canary);
    stack_top_ = uint32_t(top);
    buffer_ = uint32_t(buffer);
    vectors_ = uint32_t(vectors);
    end_ = uint32_t(end);

    uint16_t stubs[2] = {kBkptReturn, kBkptFault};
    board.write_mem(stub_, stubs, sizeof stubs);
    // The blob is written only here, not before each call, so what one entry point leaves in the
    // algorithm's static data is still there for the next, such as from Init to ProgramPage.
    board.write_mem(code_base_, algo.blob().data(), algo.blob().size());
    // Each entry points at the fault stub, with bit 0 set because a Cortex-M takes the Thumb state
    // of a handler from its vector.
    std::vector<uint32_t> table(kVectorEntries, fault_stub_ | 1);
    board.write_mem(vectors_, table.data(), table.size() * 4);
}

// Runs one entry point to its end and returns its R0 unjudged; check_ok() decides whether that
// value is a failure. Wrong use, such as an unknown name or too many arguments, throws SimError
// before the core is touched. A call that times out, faults, stops elsewhere or overruns its stack
// throws FlashError with the call and its arguments in the text.
uint32_t FlashLoader::call(const std::string& name, std::initializer_list<uint32_t> args, uint32_t timeout_ms) {
    static constexpr int arg_regs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    auto entry = algo_.entry(name);
    if (!entry) throw SimError(algo_.path() + ": no symbol " + name);
    if (args.size() > std::size(arg_regs))
        throw SimError(name + ": " + std::to_string(args.size()) + " arguments; an entry point takes at most " +
                       std::to_string(std::size(arg_regs)));
    std::string what = name + "(";
    for (auto a = args.begin(); a != args.end(); ++a) what += (a == args.begin() ? "" : ", ") + hex32(*a);
    what += ")";

    // Written afresh for each call, so that an overrun is blamed on the call that caused it.
    uint32_t canary[kCanaryWords];
    std::fill(std::begin(canary), std::end(canary), kCanary);
    board_.write_mem(canary_, canary, sizeof canary);

    int i = 0;
    for (uint32_t a : args) board_.set_reg(arg_regs[i++], a);
    board_.set_reg(UC_ARM_REG_R9, static_base());
    board_.set_reg(UC_ARM_REG_SP, stack_top_);
    // Returning through LR lands on the BKPT of the return stub, which ends the run. Bit 0 keeps
    // the core in Thumb state on that branch; for the entry itself, whose offset has bit 0
    // cleared, the xPSR value below does it.
    board_.set_reg(UC_ARM_REG_LR, stub_ | 1);
    board_.set_reg(UC_ARM_REG_PC, code_base_ + *entry);
    board_.set_reg(UC_ARM_REG_XPSR, kXpsrThumb);

    // Catch every exception at the fault stub, as a debugger's vector catch.
    Scb& scb = *board_.find<Scb>();
    // The table of the loader is in force only during the run. Both ways out, the normal one and
    // the catch block, put the old VTOR back and reset the time limit, and a new way out must do
    // the same.
    uint32_t vtor = scb.vtor();
    scb.write(kVtorOffset, 4, vectors_);
    // The limit is a point in virtual time, not a duration: a 250 ms timeout starting at 1.5 s
    // gives 1.75 s.
    board_.set_time_limit(board_.seconds() + timeout_ms / 1000.0);
    RunResult r;
    try {
        r = board_.run();
    } catch (const SimError& e) {
        board_.set_time_limit(0);
        scb.write(kVtorOffset, 4, vtor);
        throw FlashError(what + ": " + e.what());
    }
    board_.set_time_limit(0);
    scb.write(kVtorOffset, 4, vtor);

    if (r.reason == StopReason::TimeLimit)
        throw FlashError(what + " did not return within " + std::to_string(timeout_ms) +
                         " ms of virtual time (PC " + hex32(r.pc) + ")");
    // Both stubs stop the core with a BKPT, so the PC tells them apart: stub_ is a return, two
    // bytes further on is an exception.
    if (r.reason == StopReason::Breakpoint && r.pc == fault_stub_) {
        const std::string& cause = board_.last_fault();
        throw FlashError(what + " raised exception " + std::to_string(board_.current_exception()) +
                         (cause.empty() ? "" : ": " + cause));
    }
    // Also catches a BKPT inside the algorithm's own code, which stops the core at neither stub.
    if (r.reason != StopReason::Breakpoint || r.pc != stub_) throw FlashError(what + " did not return: " + r.message);
    // The canary lies just below the stack, so a stack that grew too deep has written over it. The
    // size in the message is the reserved one, rounded up to 8: a configured 500 is reported as
    // 504.
    board_.read_mem(canary_, canary, sizeof canary);
    for (uint32_t w : canary)
        if (w != kCanary)
            throw FlashError(what + " overran its stack of " + std::to_string(stack_top_ - canary_ - sizeof canary) +
                             " bytes");
    return board_.reg(UC_ARM_REG_R0);
}

uint32_t FlashLoader::init(uint32_t adr, uint32_t clk, uint32_t fnc) {
    return call("Init", {adr, clk, fnc}, config_.init_timeout_ms);
}

uint32_t FlashLoader::uninit(uint32_t fnc) { return call("UnInit", {fnc}, config_.init_timeout_ms); }

uint32_t FlashLoader::erase_chip() { return call("EraseChip", {}, algo_.device().erase_timeout_ms); }

uint32_t FlashLoader::erase_sector(uint32_t adr) {
    return call("EraseSector", {adr}, algo_.device().erase_timeout_ms);
}

uint32_t FlashLoader::program_page(uint32_t adr, std::span<const uint8_t> bytes) {
    return program_page(adr, bytes, uint32_t(bytes.size()));
}

// sz is what the algorithm is told and may differ from the number of bytes supplied. Only the
// supplied bytes are written, so with a larger sz the algorithm finds earlier buffer contents
// after them. Both are held to the page size, since the buffer is no longer than that.
uint32_t FlashLoader::program_page(uint32_t adr, std::span<const uint8_t> bytes, uint32_t sz) {
    const uint32_t page = algo_.device().page_size;
    if (bytes.size() > page || sz > page)
        throw SimError("ProgramPage: " + std::to_string(std::max<size_t>(bytes.size(), sz)) +
                       " bytes, more than the page size " + std::to_string(page));
    board_.write_mem(buffer_, bytes.data(), bytes.size());
    return call("ProgramPage", {adr, sz, buffer_}, algo_.device().program_timeout_ms);
}

void FlashLoader::report(FlashPhase phase, uint32_t done, uint32_t total) {
    if (on_progress) on_progress({phase, done, total});
}

void FlashLoader::check_ok(const std::string& what, uint32_t result) {
    if (result != 0) throw FlashError(what + " failed: the algorithm returned " + std::to_string(result));
}

// Plans everything from the image first, so a segment outside the device is refused before any
// entry point runs. Any failure throws and leaves the eflash as it stands at that moment; nothing
// is rolled back.
FlashSummary FlashLoader::program(const std::vector<Segment>& image, bool chip_erase) {
    const auto& d = algo_.device();
    uint64_t dev_end = uint64_t(d.address) + d.size;
    FlashSummary summary;

    // The pages and sectors the image touches; pages padded with valEmpty.
    std::map<uint32_t, std::vector<uint8_t>> pages;
    std::map<uint32_t, uint32_t> sectors;
    for (const auto& seg : image) {
        uint64_t seg_end = uint64_t(seg.addr) + seg.data.size();
        // Skipped before the range check, so an empty segment may have any address.
        if (seg.data.empty()) continue;
        if (seg.addr < d.address || seg_end > dev_end)
            throw SimError("image segment " + hex32(seg.addr) + ".." + hex32(uint32_t(seg_end - 1)) +
                           " lies outside the device " + hex32(d.address) + ".." + hex32(uint32_t(dev_end - 1)));
        // Counts the bytes of the image itself, without the padding that fills up the pages.
        summary.bytes += uint32_t(seg.data.size());
        for (uint64_t a = seg.addr; a < seg_end;) {
            // Pages are counted from the start of the device. With pages of 0x400, an address at
            // offset 0x7F0 belongs to the page at offset 0x400.
            uint32_t page = d.address + uint32_t(a - d.address) / d.page_size * d.page_size;
            // The last page is cut short when the device size is not a multiple of the page size.
            uint32_t page_len = uint32_t(std::min<uint64_t>(d.page_size, dev_end - page));
            // Two segments can share a page: try_emplace() pads it only the first time, so the
            // second segment adds to the first one's bytes instead of wiping them.
            auto [it, fresh] = pages.try_emplace(page, page_len, d.empty);
            uint64_t n = std::min<uint64_t>(page + page_len, seg_end) - a;
            std::memcpy(it->second.data() + (a - page), seg.data.data() + (a - seg.addr), size_t(n));
            a += n;
        }
        // A walk of its own, because sector and page boundaries need not coincide. Each step jumps
        // to the end of the sector, and the map keeps a sector shared by several segments from
        // being erased twice.
        for (uint64_t a = seg.addr; a < seg_end;) {
            auto s = d.sector_at(uint32_t(a));
            sectors[s.addr] = s.size;
            a = uint64_t(s.addr) + s.size;
        }
    }
    if (pages.empty()) throw SimError("the image holds nothing to program in the eflash");

    // What the whole array must hold afterwards: the erased sectors (all of
    // it after a chip erase) empty, the pages as programmed, the rest as it was.
    auto flash = board_.eflash();
    // A copy of the eflash taken before the first call, since the algorithm changes the array
    // itself.
    std::vector<uint8_t> expected(flash.begin(), flash.end());
    auto erased = [&](uint32_t addr, uint64_t len) {
        uint64_t from = addr - kEflashBase, to = std::min<uint64_t>(from + len, expected.size());
        if (from < to) std::fill(expected.begin() + from, expected.begin() + to, d.empty);
    };
    if (chip_erase) erased(d.address, d.size);
    else
        for (const auto& [addr, size] : sectors) erased(addr, size);
    // Must follow the erase step above, which would otherwise blank the page contents again.
    for (const auto& [addr, bytes] : pages)
        std::copy(bytes.begin(), bytes.end(), expected.begin() + (addr - kEflashBase));

    uint32_t clk = board_.core_clock_hz();
    // Init gets the phase as its function code and UnInit gets the same one. If the body throws,
    // UnInit is not run.
    auto phase = [&](FlashPhase p, auto&& body) {
        check_ok("Init", init(d.address, clk, uint32_t(p)));
        body();
        check_ok("UnInit", uninit(uint32_t(p)));
    };

    phase(FlashPhase::Erase, [&] {
        if (chip_erase) {
            report(FlashPhase::Erase, 0, 1);
            check_ok("EraseChip", erase_chip());
            report(FlashPhase::Erase, 1, 1);
            summary.chip_erased = true;
            return;
        }
        uint32_t n = 0, total = uint32_t(sectors.size());
        report(FlashPhase::Erase, 0, total);
        for (const auto& [addr, size] : sectors) {
            check_ok("EraseSector(" + hex32(addr) + ")", erase_sector(addr));
            report(FlashPhase::Erase, ++n, total);
        }
        summary.sectors_erased = total;
    });

    phase(FlashPhase::Program, [&] {
        uint32_t n = 0, total = uint32_t(pages.size());
        report(FlashPhase::Program, 0, total);
        // The map yields pages in rising address order, and each goes out whole with its padding,
        // so sz is the full page length.
        for (const auto& [addr, bytes] : pages) {
            check_ok("ProgramPage(" + hex32(addr) + ")", program_page(addr, bytes));
            report(FlashPhase::Program, ++n, total);
        }
        summary.pages_programmed = total;
    });

    // Read back through the bus, as a probe reads memory.
    phase(FlashPhase::Verify, [&] {
        uint32_t n = 0, total = uint32_t(pages.size());
        report(FlashPhase::Verify, 0, total);
        std::vector<uint8_t> got;
        for (const auto& [addr, want] : pages) {
            got.resize(want.size());
            board_.read_mem(addr, got.data(), got.size());
            // got has just been resized to the length of want, which the three-iterator form of
            // mismatch needs.
            auto diff = std::mismatch(want.begin(), want.end(), got.begin());
            if (diff.first != want.end()) {
                char msg[96];
                std::snprintf(msg, sizeof msg, "verify failed at 0x%08X: programmed 0x%02X, read 0x%02X",
                              addr + uint32_t(diff.first - want.begin()), *diff.first, *diff.second);
                throw FlashError(msg);
            }
            report(FlashPhase::Verify, ++n, total);
        }
    });
    // An algorithm that erased or programmed more than it was asked to has
    // destroyed data the image does not hold: the verify of the pages alone
    // would not see it.
    auto now = board_.eflash();
    auto diff = std::mismatch(expected.begin(), expected.end(), now.begin());
    if (diff.first != expected.end()) {
        size_t changed = 0;
        // Everything before the first difference is equal, so counting can start there.
        for (size_t i = size_t(diff.first - expected.begin()); i < expected.size(); ++i) changed += expected[i] != now[i];
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      "the algorithm changed %zu bytes outside what it was asked to erase and program, the first at "
                      "0x%08X (0x%02X, now 0x%02X)",
                      changed, kEflashBase + uint32_t(diff.first - expected.begin()), *diff.first, *diff.second);
        throw FlashError(msg);
    }
    return summary;
}

// ---- images -----------------------------------------------------------------

std::vector<Segment> eflash_segments(const ElfImage& image) {
    // Picks the parts of an image to be programmed. Segments wholly in SRAM are left out without
    // an error; one that lies elsewhere, or straddles the end of the eflash, is refused rather
    // than cut.
    std::vector<Segment> out;
    for (const auto& seg : image.segments()) {
        uint64_t end = uint64_t(seg.addr) + seg.data.size();
        bool in_flash = seg.addr >= kEflashBase && end <= kEflashBase + kEflashSize;
        bool in_sram = seg.addr >= kSramBase && end <= uint64_t(kSramBase) + kSramSize;
        if (in_flash) out.push_back(seg);
        else if (!in_sram)
            throw SimError(image.path() + ": segment " + hex32(seg.addr) + ".." + hex32(uint32_t(end - 1)) +
                           " lies outside the eflash and the SRAM");
    }
    return out;
}

}  // namespace trelvan::sim
