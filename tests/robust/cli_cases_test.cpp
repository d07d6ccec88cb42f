// The command line against broken files and options, as a test farm meets
// them: each case gets one line on standard error naming what is wrong and
// its documented exit status, never a hang, a crash or silent success; the
// eflash image file is left as it was when the input is refused.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <cstring>
#include <functional>

#include "cli_support.h"
#include "trelvan/sim/elf.h"
#include "trelvan/sim/trace.h"

using namespace robust_test;

namespace {

// Builds damaged inputs in a Scratch directory, runs the simulator on them as a child process
// through run_sim, and judges the Outcome by exit status and standard error. The Elf helpers patch
// header fields in a copy held in memory, so the images of the kit stay as they are. The kRefused
// table pairs such setups with the expected refusal, and one parameterised test runs them and
// compares a kept file before and after. The later tests cover segment loading, exit statuses,
// awkward firmware, outputs, and two users of one eflash file, where the order of locking, forking
// and waiting matters.
constexpr size_t kEflashBytes = 0x50000;

// ---- ELF surgery on copies of the kit's own images ----

struct Elf {
    // The accessors below return references into this buffer, so assigning through them patches
    // the image in place. Resizing it may move the storage, which leaves references and pointers
    // taken earlier dangling. They also follow the offsets in the headers, so look places up
    // before damaging the header fields that lead to them.
    Bytes bytes;
    Elf32_Ehdr& eh() { return *reinterpret_cast<Elf32_Ehdr*>(bytes.data()); }
    Elf32_Phdr& ph(size_t i) { return *reinterpret_cast<Elf32_Phdr*>(bytes.data() + eh().e_phoff + i * sizeof(Elf32_Phdr)); }
    Elf32_Shdr& sh(size_t i) { return *reinterpret_cast<Elf32_Shdr*>(bytes.data() + eh().e_shoff + i * sizeof(Elf32_Shdr)); }
    Elf32_Shdr& section(const std::string& name) {
        // Section names are offsets into the string table section that e_shstrndx selects, so that
        // table has to be found before any name can be compared.
        const char* names = reinterpret_cast<const char*>(bytes.data() + sh(eh().e_shstrndx).sh_offset);
        for (size_t i = 0; i < eh().e_shnum; ++i)
            if (name == names + sh(i).sh_name) return sh(i);
        throw std::runtime_error("no section " + name);
    }
    // File offset of a loaded address.
    size_t offset_of(uint32_t addr) {
        for (size_t i = 0; i < eh().e_phnum; ++i) {
            auto& p = ph(i);
            // Matches on the run address, p_vaddr, and only up to p_filesz, because the
            // zero-filled rest of a segment has no bytes in the file. With p_vaddr 0x100 and
            // p_offset 0x1000, address 0x120 gives offset 0x1020.
            if (p.p_type == PT_LOAD && addr >= p.p_vaddr && addr < p.p_vaddr + p.p_filesz) return p.p_offset + addr - p.p_vaddr;
        }
        throw std::runtime_error("address not in the file");
    }
    // The PT_LOAD segments, in header order.
    std::vector<Elf32_Phdr*> loads() {
        // The pointers lead into `bytes`, so a case can change a segment through them; they hold
        // only until the buffer is resized.
        std::vector<Elf32_Phdr*> out;
        for (size_t i = 0; i < eh().e_phnum; ++i)
            if (ph(i).p_type == PT_LOAD) out.push_back(&ph(i));
        return out;
    }
};

// Both helpers read the file anew on each call, so a patch made by one case cannot reach the next.
Elf example() { return {read_file(kExample)}; }
Elf algorithm() { return {read_file(kAlgo)}; }

// Offset of a FlashDevice field in the algorithm file.
size_t record_field(Elf& e, size_t field) {
    // The symbol address is looked up in the intact file on disk, while the file offset comes from
    // the headers of `e`. That works as long as `e` still has the program headers of kAlgo.
    trelvan::sim::ElfImage image(kAlgo);
    return e.offset_of(image.address("FlashDevice")) + field;
}
// Copies bytes because the offset need not be aligned for a 32-bit store. The value goes in with
// the byte order of the host, and the caller sees to it that four bytes fit at `at`.
void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// ---- the cases ----

struct Case {
    // Also becomes the GoogleTest parameter name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Lays out the scratch directory; returns the arguments.
    std::function<std::vector<std::string>(const Scratch&)> setup;
    // In the table, 2 goes with input that is refused, and 1 with a flash algorithm that ran and
    // changed bytes it was not asked to change.
    int status;
    const char* says;            // part of the one line on standard error
    const char* kept = "e.bin";  // the file in the scratch directory left as it was
};
// GoogleTest finds this overload by its name and uses it to print the parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The run command with an eflash file holding a known pattern.
std::vector<std::string> run_with_eflash(const Scratch& s, std::vector<std::string> more) {
    Bytes pattern(kEflashBytes);
    // The product is cut to 8 bits: i = 37 gives 259, stored as 3. As 7 is odd, the pattern passes
    // through all 256 byte values before it repeats, so an erased or shifted area shows up in the
    // comparison.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7);
    write_file(s / "e.bin", pattern);
    // The short time limit keeps a case brief should its input be accepted after all. Options of
    // the case follow it, so a case about the limit passes a second --time-limit.
    std::vector<std::string> args{"run", "--eflash", s / "e.bin", "--time-limit", "0.01"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::vector<std::string> run_elf(const Scratch& s, Elf e) {
    write_file(s / "bad.elf", e.bytes);
    return run_with_eflash(s, {s / "bad.elf"});
}

// Does not create e.bin. For a refused algorithm the kept file is therefore absent beforehand, and
// a run that left a non-empty one behind would fail the comparison.
std::vector<std::string> flash_with(const Scratch& s, Elf algo) {
    write_file(s / "algo.elf", algo.bytes);
    return {"flash", "--algo", s / "algo.elf", "--eflash", s / "e.bin", kExample};
}

// The setups are lambdas called inside the test, so building this table touches no file. A setup
// that does not write the kept file makes the test check that none appears.
const Case kRefused[] = {
    {"TimeLimitNan", [](const Scratch& s) { return run_with_eflash(s, {"--time-limit", "nan", kExample}); }, 2, "nan"},
    {"TimeLimitInf", [](const Scratch& s) { return run_with_eflash(s, {"--time-limit", "inf", kExample}); }, 2, "inf"},
    {"TimeLimitNegative", [](const Scratch& s) { return run_with_eflash(s, {"--time-limit", "-1", kExample}); }, 2, "-1"},
    {"HostTimeLimitNan", [](const Scratch& s) { return run_with_eflash(s, {"--host-time-limit", "nan", kExample}); }, 2, "nan"},
    {"ButtonPressNan", [](const Scratch& s) { return run_with_eflash(s, {"--press-button", "nan", kExample}); }, 2, "nan"},
    {"EflashFifo",
     [](const Scratch& s) {
         // Opening a FIFO for reading blocks until a writer comes, and none does here, so a run
         // that simply opened the path would hang.
         mkfifo((s / "fifo").c_str(), 0600);
         return std::vector<std::string>{"run", "--eflash", s / "fifo", kExample};
     },
     2, "not a regular file"},
    {"EflashDevZero", [](const Scratch&) { return std::vector<std::string>{"run", "--eflash", "/dev/zero", kExample}; }, 2,
     "not a regular file"},
    {"EflashDirectory", [](const Scratch& s) { return std::vector<std::string>{"run", "--eflash", s.dir().string(), kExample}; },
     2, "is a directory"},
    {"EflashSymlinkLoop",
     [](const Scratch& s) {
         // The first argument is the target and the second the link. A target need not exist, so
         // the first link can point at `b` before `b` is made.
         fs::create_symlink(s / "b", s / "a");
         fs::create_symlink(s / "a", s / "b");
         return std::vector<std::string>{"run", "--eflash", s / "a", kExample};
     },
     2, "symbolic links"},
    {"EflashWrongSize",
     [](const Scratch& s) {
         // The size wanted is kEflashBytes: 0x50000 is 327680, the figure in the message.
         write_file(s / "e.bin", Bytes(1000, 0xFF));
         return std::vector<std::string>{"run", "--eflash", s / "e.bin", kExample};
     },
     2, "must be 327680 bytes, not 1000"},
    {"EflashInMissingDirectory",
     [](const Scratch& s) { return std::vector<std::string>{"run", "--eflash", s / "none/e.bin", kExample}; }, 2,
     "not writable"},
    {"TraceInMissingDirectory", [](const Scratch& s) { return run_with_eflash(s, {"--trace", s / "none/t.csv", kExample}); },
     2, "cannot write"},
    {"ImageFifo",
     [](const Scratch& s) {
         mkfifo((s / "fifo").c_str(), 0600);
         return run_with_eflash(s, {s / "fifo"});
     },
     2, "not a regular file"},
    {"ElfLoadSegmentsOverlap",
     [](const Scratch& s) {
         Elf e = example();
         auto loads = e.loads();
         loads.at(1)->p_paddr = loads.at(0)->p_paddr + 0x100;  // .data's load image laid over the code
         return run_elf(s, e);
     },
     2, "overlap where they are loaded"},
    {"ElfFileSizeAboveMemorySize",
     [](const Scratch& s) {
         Elf e = example();
         // A segment may take more memory than file bytes, the rest being zeros, but never less;
         // four bytes too many is enough to break that rule.
         e.loads().at(0)->p_filesz = e.loads().at(0)->p_memsz + 4;
         return run_elf(s, e);
     },
     2, "exceeds its memory size"},
    {"ElfSectionHeadersCutOff",
     [](const Scratch& s) {
         Elf e = example();
         // Leaves 10 bytes of the section header table, less than one 40-byte entry. The new size
         // is worked out from the header before the buffer shrinks.
         e.bytes.resize(e.eh().e_shoff + 10);
         return run_elf(s, e);
     },
     2, "section header table runs past the end of the file"},
    {"ElfProgramHeaderEntrySizeZero",
     [](const Scratch& s) {
         Elf e = example();
         // Only the entry size changes; the count and the table offset stay valid, so the refusal
         // must come from this field.
         e.eh().e_phentsize = 0;
         return run_elf(s, e);
     },
     2, "program header entries of 0 bytes"},
    {"ElfSegmentPastAddressSpace",
     [](const Scratch& s) {
         Elf e = example();
         // Only 0x100 bytes remain between this address and 4 GB, so a longer segment runs past
         // the end. Setting both addresses keeps the segment loaded where it runs.
         e.loads().at(0)->p_paddr = e.loads().at(0)->p_vaddr = 0xFFFFFF00;
         return run_elf(s, e);
     },
     2, "past the end of the address space"},
    {"ElfSegmentOutsideMemoryLeavesNoNewEflashFile",
     [](const Scratch& s) {
         Elf e = example();
         e.loads().at(0)->p_paddr = e.loads().at(0)->p_vaddr = 0x10000000;
         // Writes the ELF directly instead of calling run_elf, which would create e.bin. The file
         // is thus absent before the run and has to be absent after it.
         write_file(s / "bad.elf", e.bytes);
         return std::vector<std::string>{"run", "--eflash", s / "e.bin", s / "bad.elf"};
     },
     2, "lies outside eflash and SRAM"},
    {"EflashReadOnly",
     [](const Scratch& s) {
         auto args = run_with_eflash(s, {kExample});
         // The mode changes only after the pattern is written, since an ordinary user could not
         // write the file once it is 0444.
         fs::permissions(s / "e.bin", fs::perms(0444));
         return args;
     },
     2, "is read-only (mode 0444): not replaced"},
    {"TraceOntoTheEflashImage", [](const Scratch& s) { return run_with_eflash(s, {"--trace", s / "e.bin", kExample}); },
     2, "is the eflash image of this run"},
    {"TraceOntoALinkToTheEflashImage",
     [](const Scratch& s) {
         auto args = run_with_eflash(s, {"--trace", s / "link", kExample});
         // A hard link needs an existing file, so it is made after run_with_eflash has written
         // e.bin. The two names share one inode, so comparing the paths as text would not show
         // that they are the same file.
         fs::create_hard_link(s / "e.bin", s / "link");
         return args;
     },
     2, "is the eflash image of this run"},
    {"TraceOntoTheElfImage",
     [](const Scratch& s) {
         // Works on a copy, so a run that did overwrite its image would spoil only the scratch
         // file, which is also the kept file of this case.
         write_file(s / "x.elf", read_file(kExample));
         return run_with_eflash(s, {"--trace", s / "x.elf", s / "x.elf"});
     },
     2, "is the ELF image of this run", "x.elf"},
    {"TraceOntoASymlinkToTheElfImage",
     [](const Scratch& s) {
         write_file(s / "x.elf", read_file(kExample));
         fs::create_symlink(s / "x.elf", s / "t.csv");
         return run_with_eflash(s, {"--trace", s / "t.csv", s / "x.elf"});
     },
     2, "is the ELF image of this run", "x.elf"},
    {"AlgoEraseSectorErasesTheWholeChip",
     [](const Scratch& s) {
         // In a file full of 0xFF a chip erase would change nothing; the pattern makes erased
         // bytes outside the requested range visible.
         run_with_eflash(s, {});  // e.bin holding a pattern everywhere
         return std::vector<std::string>{"flash", "--algo", image("algo_erase_whole_chip"), "--eflash", s / "e.bin",
                                         kExample};
     },
     1, "bytes outside what it was asked to erase and program, the first at 0x"},
    {"AlgoProgramPageWritesAStrayWord",
     [](const Scratch& s) {
         // With the whole file erased beforehand, the stray word stands out as four changed bytes.
         // 0x4FFFC is the last word of the eflash, as 0x4FFFC + 4 = 0x50000.
         write_file(s / "e.bin", Bytes(kEflashBytes, 0xFF));
         return std::vector<std::string>{"flash", "--algo", image("algo_stray_word"), "--eflash", s / "e.bin", kExample};
     },
     1, "the algorithm changed 4 bytes outside what it was asked to erase and program, the first at 0x0004FFFC"},
    {"AlgoDataSectionNear4G",
     [](const Scratch& s) {
         Elf a = algorithm();
         // Leaves 16 bytes below 4 GB, so an end address computed in 32 bits can wrap: a section
         // of 0x20 bytes would seem to end at 0x10 and look small.
         a.section("PrgData").sh_addr = 0xFFFFFFF0;
         return flash_with(s, a);
     },
     2, "more than the SRAM"},
    {"AlgoEraseTimeoutHuge",
     [](const Scratch& s) {
         Elf a = algorithm();
         // The word at offset 156 is the one the message calls toErase, and the word at 152 in the
         // next case is toProg. All ones reads as 4294967295 ms.
         put32(a.bytes, record_field(a, 156), 0xFFFFFFFF);
         return flash_with(s, a);
     },
     2, "toErase 4294967295 ms is outside"},
    {"AlgoProgramTimeoutHuge",
     [](const Scratch& s) {
         Elf a = algorithm();
         put32(a.bytes, record_field(a, 152), 0xFFFFFFFF);
         return flash_with(s, a);
     },
     2, "toProg 4294967295 ms is outside"},
    {"AlgoPageSizeZero",
     [](const Scratch& s) {
         Elf a = algorithm();
         // A page size of zero would give a loop that steps by pages no progress, so it has to be
         // refused before any programming.
         put32(a.bytes, record_field(a, 140), 0);
         return flash_with(s, a);
     },
     2, "page size 0"},
    {"AlgoSectorSizeOdd",
     [](const Scratch& s) {
         Elf a = algorithm();
         put32(a.bytes, record_field(a, 160), 3);
         return flash_with(s, a);
     },
     2, "sector run 0 has size 3"},
};

class Refused : public ::testing::TestWithParam<Case> {};

TEST_P(Refused, InOneLineWithItsStatusAndTheEflashFileUntouched) {
    const Case& c = GetParam();
    Scratch s;
    auto args = c.setup(s);
    const std::string kept = s / c.kept;
    // A missing file reads as empty bytes here and after the run, so a file that was absent and
    // stays absent compares equal.
    Bytes before = fs::exists(kept) ? read_file(kept) : Bytes{};
    Outcome o = run_sim(s, Spawn(args, 20));
    // The checks go from hang to crash to status, because o.status is an exit status only if the
    // process exited; otherwise it is reported as the signal that ended it.
    ASSERT_FALSE(o.timed_out) << "hung";
    ASSERT_TRUE(o.exited) << "killed by signal " << o.status << "\n" << o.err;
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.err_lines(), 1u) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(fs::exists(kept) ? read_file(kept) : Bytes{}, before) << c.kept << " changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, Refused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// What a loader writes: a segment loaded where it runs is zero-filled to its
// memory size; one the start-up copies carries its file bytes only.
TEST(ElfSegments, ZeroFilledWhereLoadedInPlaceFileBytesOnlyWhereCopied) {
    Scratch s;
    Elf e = example();
    // A reference into e.bytes that is used for both files. It stays valid because nothing resizes
    // the buffer between the two writes.
    Elf32_Phdr& data = *e.loads().at(1);  // .data: loaded in eflash, runs in SRAM
    ASSERT_NE(data.p_paddr, data.p_vaddr);
    // Saved before the header is patched below, as the first image is looked up by the original
    // load address.
    uint32_t filesz = data.p_filesz, load_at = data.p_paddr;
    write_file(s / "copied.elf", e.bytes);
    trelvan::sim::ElfImage copied(s / "copied.elf");
    bool found = false;
    for (const auto& seg : copied.segments())
        if (seg.addr == load_at) {
            found = true;
            EXPECT_EQ(seg.data.size(), filesz);
        }
    EXPECT_TRUE(found);
    for (const auto& seg : copied.segments()) EXPECT_LT(seg.addr, 0x20000000u) << "the .bss segment has nothing to load";

    data.p_paddr = data.p_vaddr;  // now loaded where it runs, with 4 bytes more memory (up to .bss)
    data.p_memsz = filesz + 4;
    write_file(s / "in_place.elf", e.bytes);
    trelvan::sim::ElfImage in_place(s / "in_place.elf");
    found = false;
    for (const auto& seg : in_place.segments())
        if (seg.addr == data.p_vaddr) {
            found = true;
            ASSERT_EQ(seg.data.size(), filesz + 4u);
            // The four bytes added to p_memsz have no counterpart in the file, so they must come
            // out as zeros at the end of the data.
            EXPECT_EQ(Bytes(seg.data.end() - 4, seg.data.end()), Bytes(4, 0));
        }
    EXPECT_TRUE(found);
}

// A semihosting exit status survives as itself when the 8-bit process status
// can carry it; any other becomes 255, never 0.
TEST(ExitStatus, SemihostingStatusesMapToTheProcessStatus) {
    struct Map { const char* image; int status; };
    // A process status keeps only the low 8 bits, so 256 and 512 would both arrive as 0 and pass
    // for success if they were not mapped to 255.
    for (Map m : {Map{"exit_0", 0}, Map{"exit_7", 7}, Map{"exit_255", 255}, Map{"exit_256", 255}, Map{"exit_512", 255},
                  Map{"exit_minus1", 255}}) {
        Scratch s;
        Outcome o = run_sim(s, {"run", "--time-limit", "1", image(m.image)});
        ASSERT_TRUE(o.exited) << m.image;
        EXPECT_EQ(o.status, m.status) << m.image << "\n" << o.err;
    }
}

// Firmware that asks for what no memory holds: flagged, not allocated.
TEST(HostileFirmware, HugeSemihostingWriteIsRefusedAndFlagged) {
    Scratch s;
    Outcome o = run_sim(s, {"run", "--time-limit", "1", image("big_write")});
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.status, 0) << o.err;
    // The length is 0xFFFFFFF0, 16 bytes short of 4 GB. The exit status of 0 checked above shows
    // that the firmware went on to its normal end after the refusal.
    EXPECT_NE(o.err.find("SYS_WRITE of 4294967280 bytes"), std::string::npos) << o.err;
}

TEST(HostileFirmware, StoresToReservedNvicWordsEndNormally) {
    Scratch s;
    Outcome o = run_sim(s, {"run", "--time-limit", "1", image("nvic_reserved")});
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("NVIC: write to read-only or unmodelled offset"), std::string::npos) << o.err;
}

// A trap that comes with a data access hook: a hundred faults of one load,
// each taken and returned from, without the engine rewriting its code buffer
// (1 GB of resident memory on libunicorn 2.0).
TEST(HostileFirmware, UnalignedLoadTrapsEveryTimeAtNoMemoryCost) {
    Scratch s;
    Outcome o = run_sim(s, {"run", "--time-limit", "1", image("unaligned_trap")});
    ASSERT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.status, 0) << "1: the load completed; 2: another fault\n" << o.err;
    // The resident size is in KB, so the bound is 200 MB, far below the growth described above.
    EXPECT_LT(o.max_rss_kb, 200 * 1024) << o.max_rss_kb << " KB";
}

// Every store flagged, without end: the warnings are counted, not kept.
TEST(HostileFirmware, EndlessFlaggedStoresEndAtTheTimeLimitWithTheirCount) {
    Scratch s;
    Outcome o = run_sim(s, {"run", "--time-limit", "0.002", image("eflash_stores")});
    ASSERT_TRUE(o.exited) << o.err;
    // A run that ends at its time limit has a status of its own, 3, apart from refusal (2) and
    // success (0).
    EXPECT_EQ(o.status, 3) << o.err;
    unsigned long long count = 0;
    auto at = o.err.find("model warning(s)");
    ASSERT_NE(at, std::string::npos) << o.err;
    // `at - 2` is the last digit, just before the space, and the search runs back from there to
    // the space in front of the number. In "x: 1234 model warning(s)" at is 8, the space is found
    // at 2, and stoull reads 1234 from position 3 and stops at the next space.
    count = std::stoull(o.err.substr(o.err.rfind(' ', at - 2) + 1));
    // A count above the number of flags kept shows that warnings are still counted once storing
    // them has stopped.
    EXPECT_GT(count, trelvan::sim::Trace::kKeptFlags) << o.err;
}

// ---- outputs ----

TEST(Outputs, ClosedStandardOutputIsReportedAndTheEflashStillSaved) {
    Scratch s;
    Spawn sp({"run", "--eflash", s / "e.bin", "--time-limit", "2", "--stop-on", "idle 3", kExample});
    // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default, so the
    // exit checked below shows that the write error was handled instead.
    sp.closed_stdout = true;
    Outcome o = run_sim(s, sp);
    ASSERT_TRUE(o.exited) << "killed by signal " << o.status;
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err_lines(), 1u) << o.err;
    EXPECT_NE(o.err.find("standard output: cannot write: Broken pipe"), std::string::npos) << o.err;
    Bytes saved = read_file(s / "e.bin");
    Bytes code = read_file(kFw + "/Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.bin");
    ASSERT_EQ(saved.size(), kEflashBytes);
    // Compares only the first 256 bytes with the binary, since the running example erases and
    // programs eflash itself and the rest may differ.
    EXPECT_TRUE(std::equal(code.begin(), code.begin() + 256, saved.begin())) << "the loaded image was not saved";
}

TEST(Outputs, TraceGoesToItsFileLineByLine) {
    Scratch s;
    Outcome o = run_sim(s, {"run", "--trace", s / "t.csv", "--time-limit", "1", image("nvic_reserved")});
    EXPECT_EQ(o.status, 0) << o.err;
    Bytes t = read_file(s / "t.csv");
    std::string text(t.begin(), t.end());
    // Searching backwards from position 0 can match only there, so this tests that the text starts
    // with the column header.
    EXPECT_EQ(text.rfind("instruction,cycle,pc,dir,addr,size,value\n", 0), 0u);
    EXPECT_NE(text.find(",W,0xE000E3C0,4,0xFFFFFFFF\n"), std::string::npos);
    EXPECT_NE(text.find("# flag cycle "), std::string::npos);
}

// ---- the lock ----

TEST(EflashLock, ASecondUserIsRefusedAtOnceAndTheFileUntouched) {
    Scratch s;
    Bytes erased(kEflashBytes, 0xFF);
    write_file(s / "e.bin", erased);
    int fd = open((s / "e.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // flock ties the lock to this open file, not to the path, and a read-only descriptor is enough
    // to take it exclusively.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Outcome busy = run_sim(s, {"flash", "--algo", kAlgo, "--eflash", s / "e.bin", kExample});
    // Closing the descriptor releases the lock; while it was held, the second flash below would be
    // refused as well.
    close(fd);
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.err_lines(), 1u) << busy.err;
    EXPECT_NE(busy.err.find("in use by another process"), std::string::npos) << busy.err;
    EXPECT_EQ(read_file(s / "e.bin"), erased);
    Outcome free = run_sim(s, {"flash", "--quiet", "--algo", kAlgo, "--eflash", s / "e.bin", kExample});
    EXPECT_EQ(free.status, 0) << free.err;
    EXPECT_NE(read_file(s / "e.bin"), erased);
}

// Two processes flashing one file at once: each either completes or is
// refused; no update is lost silently.
TEST(EflashLock, ConcurrentFlashesNeverBothSucceedOnAStaleImage) {
    Scratch s;
    int both = 0;
    for (int trial = 0; trial < 10; ++trial) {
        // Each trial starts without the file, so the two processes also compete to create it.
        fs::remove(s / "e.bin");
        pid_t a = fork();
        if (a == 0) {
            // Stands for a simulator that did not exit normally. The parent accepts only 0 and 2,
            // so 100 fails the trial.
            int code = 100;
            {
                Scratch mine;
                Outcome o = run_sim(mine, {"flash", "--quiet", "--algo", kAlgo, "--eflash", s / "e.bin", kExample});
                if (o.exited) code = o.status;
            }
            // _exit runs no destructors, so the inner block above ends first to let `mine` clean
            // up. It also keeps the child from removing `s`, which the parent still uses, and from
            // going on with the other tests.
            _exit(code);
        }
        Scratch mine;
        Outcome o = run_sim(mine, {"flash", "--quiet", "--chip-erase", "--algo", kAlgo, "--eflash", s / "e.bin", kExample});
        int st = 0;
        // Waits for the child before the checks, so that no flash is still at work on the file
        // when its size is read.
        waitpid(a, &st, 0);
        int other = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
        ASSERT_TRUE(o.status == 0 || o.status == 2) << o.err;
        ASSERT_TRUE(other == 0 || other == 2);
        ASSERT_TRUE(o.status == 0 || o.err.find("in use") != std::string::npos) << o.err;
        // Adds 1 when both exited with 0. That is allowed, as one may start after the other has
        // released the file, so the number is printed and not checked.
        both += o.status == 0 && other == 0;
        EXPECT_EQ(read_file(s / "e.bin").size(), kEflashBytes);
    }
    std::printf("concurrent flashes: %d of 10 trials had both succeed one after the other\n", both);
}

// As root every file is readable: the permission case needs an ordinary user.
TEST(Permissions, UnreadableEflashReportsThePermissionError) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    Scratch s;
    write_file(s / "e.bin", Bytes(kEflashBytes, 0xFF));
    // Taken away after the file is written. Scratch can still delete it, because removal depends
    // on the permissions of the directory and not on those of the file.
    fs::permissions(s / "e.bin", fs::perms::none);
    Outcome o = run_sim(s, {"run", "--eflash", s / "e.bin", kExample});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("Permission denied"), std::string::npos) << o.err;
}

}  // namespace
