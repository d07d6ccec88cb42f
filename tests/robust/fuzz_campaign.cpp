// `make fuzz`: a bounded mutation campaign over the kit's own images against
// `trelvan-sim run` and `trelvan-sim flash`, with a fixed seed and a time
// budget. Input i is derived from (seed, i) alone, so a finding is replayed
// with --only i.
//
// Targets: the example image mutated and run; the example mutated and
// flashed; the flash algorithm mutated and used; an eflash image (the example
// programmed) with its code mutated and run from reset.
//
// Each run is classified: a crash (killed by a signal, or a sanitizer
// report), a hang (past the host bound), an exit status outside the documented
// set, a failure explained in more than one line, and a silent accept: an ELF
// whose load layout an independent check finds corrupt, not refused with
// status 2. Findings are written to the output directory.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kEflashSize = 0x50000, kSramBase = 0x20000000, kSramSize = 0x10000;

struct Options {
    std::string sim = TRELVAN_SIM_EXE;
    std::string fw = TRELVAN_FW_DIR;
    fs::path out = "fuzz-out";
    uint64_t seed = 1;
    double seconds = 60;
    unsigned jobs = 4;
    long only = -1;
    double host_bound = 20;  // a run longer than this is a hang
};

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// ---- an independent check of an ELF's load layout ---------------------------

template <class T>
bool get(const Bytes& b, uint64_t at, T& v) {
    if (at > b.size() || sizeof(T) > b.size() - at) return false;
    std::memcpy(&v, b.data() + at, sizeof(T));
    return true;
}

// True when the file is a 32-bit Arm ELF whose load layout is corrupt by the
// board's rules: header tables of the wrong entry size or outside the file, a
// segment with more file than memory, outside the file, the address space or
// the board's memories, or segments overlapping where they load or run.
// False for a sound layout, and for files that are not such an ELF at all
// (those are refused for other reasons).
bool corrupt_layout(const Bytes& f) {
    Elf32_Ehdr eh;
    if (!get(f, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
        return false;
    auto table_bad = [&](uint64_t off, uint64_t n, uint64_t ent, uint64_t want) {
        return n && (ent != want || off + n * ent > f.size());
    };
    if (table_bad(eh.e_phoff, eh.e_phnum, eh.e_phentsize, sizeof(Elf32_Phdr)) ||
        table_bad(eh.e_shoff, eh.e_shnum, eh.e_shentsize, sizeof(Elf32_Shdr)))
        return true;
    struct Range { uint64_t lo, hi; };
    std::vector<Range> load, run;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr p;
        get(f, eh.e_phoff + uint64_t(i) * sizeof p, p);
        if (p.p_type != PT_LOAD || p.p_memsz == 0) continue;
        if (p.p_filesz > p.p_memsz || uint64_t(p.p_offset) + p.p_filesz > f.size() || p.p_memsz > kEflashSize)
            return true;
        if (uint64_t(p.p_paddr) + p.p_memsz > (1ull << 32) || uint64_t(p.p_vaddr) + p.p_memsz > (1ull << 32)) return true;
        uint64_t n = p.p_paddr == p.p_vaddr ? p.p_memsz : p.p_filesz;
        run.push_back({p.p_vaddr, uint64_t(p.p_vaddr) + p.p_memsz});
        if (!n) continue;
        uint64_t lo = p.p_paddr, hi = lo + n;
        bool in_flash = hi <= kEflashSize, in_sram = lo >= kSramBase && hi <= uint64_t(kSramBase) + kSramSize;
        if (!in_flash && !in_sram) return true;
        load.push_back({lo, hi});
    }
    for (auto* r : {&load, &run}) {
        std::sort(r->begin(), r->end(), [](const Range& a, const Range& b) { return a.lo < b.lo; });
        for (size_t k = 1; k < r->size(); ++k)
            if ((*r)[k].lo < (*r)[k - 1].hi) return true;
    }
    return false;
}

// ---- mutations ---------------------------------------------------------------

using Rng = std::mt19937_64;

uint32_t interesting(Rng& rng) {
    static const uint32_t values[] = {0,          1,          2,          4,          0x7F,       0x80,
                                      0xFF,       0x100,      0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000,
                                      0xFFFFFFFF, 0xFFFFFFF0, 0xFFFFFF00, 0x20000000, 0x2000FFF0, 0x00050000,
                                      0x0004FFFC, 0xE000E3C0, 0xE000ED00, 0x40022000, 0x1000,     0x3ABC};
    return values[rng() % std::size(values)];
}

void put32(Bytes& b, uint64_t at, uint32_t v) {
    if (at + 4 <= b.size()) std::memcpy(b.data() + at, &v, 4);
}

// One to four changes: bytes, words at header fields, a truncation.
void mutate_elf(Bytes& f, Rng& rng) {
    Elf32_Ehdr eh{};
    get(f, 0, eh);
    int changes = 1 + int(rng() % 4);
    for (int c = 0; c < changes; ++c) {
        switch (rng() % 6) {
            case 0:  // a random byte anywhere
                if (!f.empty()) f[rng() % f.size()] ^= uint8_t(1u << (rng() % 8));
                break;
            case 1:  // a word of the ELF header
                put32(f, (rng() % 13) * 4, interesting(rng));
                break;
            case 2:  // a field of a program header
                if (eh.e_phnum) put32(f, eh.e_phoff + (rng() % eh.e_phnum) * sizeof(Elf32_Phdr) + (rng() % 8) * 4, interesting(rng));
                break;
            case 3:  // a field of a section header
                if (eh.e_shnum) put32(f, eh.e_shoff + (rng() % eh.e_shnum) * sizeof(Elf32_Shdr) + (rng() % 10) * 4, interesting(rng));
                break;
            case 4:  // a halfword of the ELF header's sizes and counts
                if (f.size() > 0x32) {
                    uint16_t v = uint16_t(interesting(rng));
                    std::memcpy(f.data() + 0x2A + 2 * (rng() % 5), &v, 2);
                }
                break;
            case 5:  // cut off
                if (rng() % 4 == 0 && f.size() > 64) f.resize(64 + rng() % (f.size() - 64));
                break;
        }
    }
}

// The flash algorithm: its record's fields or the ELF around it.
void mutate_algo(Bytes& f, Rng& rng) {
    static const char kName[] = "TRELVAN 320KB Flash V1.1";
    auto at = std::search(f.begin(), f.end(), kName, kName + sizeof kName - 1);
    if (at == f.end() || rng() % 3 == 0) return mutate_elf(f, rng);
    uint64_t rec = uint64_t(at - f.begin()) - 2;
    static const uint32_t fields[] = {132, 136, 140, 152, 156, 160, 164, 168, 172};
    int changes = 1 + int(rng() % 2);
    for (int c = 0; c < changes; ++c) put32(f, rec + fields[rng() % std::size(fields)], interesting(rng));
}

// Firmware: a few bytes of the code or vector table of a programmed eflash.
void mutate_code(Bytes& e, uint32_t code_size, Rng& rng) {
    int changes = 1 + int(rng() % 8);
    for (int c = 0; c < changes; ++c) {
        uint32_t at = uint32_t(rng() % std::max<uint32_t>(code_size, 4));
        if (rng() % 2) e[at] = uint8_t(rng());
        else e[at] ^= uint8_t(1u << (rng() % 8));
    }
}

// ---- running one input -----------------------------------------------------------

struct Run {
    bool exited = false, hung = false;
    int status = 0;
    std::string err;
};

Run run_sim(const Options& o, const std::vector<std::string>& args, const fs::path& dir) {
    fs::path err_path = dir / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(o.sim.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(o.sim.c_str(), argv.data());
        _exit(127);
    }
    Run r;
    auto start = std::chrono::steady_clock::now();
    int ws = 0;
    for (;;) {
        if (waitpid(pid, &ws, WNOHANG) == pid) break;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > o.host_bound) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            r.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.exited = WIFEXITED(ws);
    r.status = r.exited ? WEXITSTATUS(ws) : WTERMSIG(ws);
    Bytes e = read_file(err_path);
    r.err.assign(e.begin(), e.end());
    return r;
}

enum Target { kRunElf, kFlashElf, kFlashAlgo, kRunEflash, kTargets };
const char* const kTargetNames[] = {"run IMAGE", "flash IMAGE", "flash --algo", "run --eflash"};

struct Tally {
    uint64_t inputs = 0, crashes = 0, hangs = 0, bad_status = 0, multi_line = 0, silent_accepts = 0;
    uint64_t refused = 0, accepted = 0;
    std::map<int, uint64_t> statuses;
};

struct Campaign {
    explicit Campaign(Options options) : o(std::move(options)) {}
    Options o;
    Bytes example, algo, eflash;
    uint32_t code_size = 0;
    std::mutex lock;
    Tally total, by_target[kTargets];
    std::vector<std::string> findings;
    std::vector<std::string> slow;  // ended by the host-time limit

    void run_one(uint64_t i, const fs::path& dir) {
        Rng rng(o.seed * 0x9E3779B97F4A7C15ull + i);
        Target t = Target(rng() % kTargets);
        fs::path elf = dir / "image.elf", algo_file = dir / "algo.elf", ef = dir / "e.bin";
        std::vector<std::string> args;
        Bytes input;
        bool layout_checked = false, corrupt = false;
        switch (t) {
            case kRunElf:
                input = example;
                mutate_elf(input, rng);
                write_file(elf, input);
                args = {"run", "--quiet", "--time-limit", "0.02", "--host-time-limit", "10", elf.string()};
                layout_checked = true;
                break;
            case kFlashElf:
                input = example;
                mutate_elf(input, rng);
                write_file(elf, input);
                fs::remove(ef);
                args = {"flash", "--quiet", "--algo", o.fw + "/FlashAlgo/TRELVAN_eFlash/TRELVAN_eFlash.elf", "--eflash",
                        ef.string(), elf.string()};
                layout_checked = true;
                break;
            case kFlashAlgo:
                input = algo;
                mutate_algo(input, rng);
                write_file(algo_file, input);
                fs::remove(ef);
                args = {"flash", "--quiet", "--algo", algo_file.string(), "--eflash", ef.string(),
                        o.fw + "/Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf"};
                break;
            case kRunEflash:
                input = eflash;
                mutate_code(input, code_size, rng);
                write_file(ef, input);
                args = {"run", "--quiet", "--time-limit", "0.02", "--host-time-limit", "10", "--eflash", ef.string()};
                break;
            default: break;
        }
        if (layout_checked) corrupt = corrupt_layout(input);
        Run r = run_sim(o, args, dir);

        bool sanitizer = r.err.find("ERROR: AddressSanitizer") != std::string::npos ||
                         r.err.find("ERROR: LeakSanitizer") != std::string::npos ||
                         r.err.find("runtime error:") != std::string::npos;
        bool crash = (!r.exited && !r.hung) || sanitizer;
        bool flash = t == kFlashElf || t == kFlashAlgo;
        // run: 0 success, 1 fault, 2 bad input or I/O, 3 virtual-time limit,
        // 4 host-time limit (and an image's own semihosting status);
        // flash: 0, 1 operation failed, 2, 4.
        bool bad_status = r.exited && !sanitizer && (flash ? !(r.status <= 2 || r.status == 4) : r.status > 4);
        size_t lines = 0;
        for (size_t at = 0; at < r.err.size();) {
            size_t end = r.err.find('\n', at);
            std::string line = r.err.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.find("model warning(s)") == std::string::npos && !line.empty()) ++lines;
            at = end == std::string::npos ? r.err.size() : end + 1;
        }
        bool multi = r.exited && r.status != 0 && !sanitizer && lines > 1;
        bool silent = corrupt && r.exited && r.status != 2;

        std::lock_guard<std::mutex> g(lock);
        for (Tally* tl : {&total, &by_target[t]}) {
            ++tl->inputs;
            tl->crashes += crash;
            tl->hangs += r.hung;
            tl->bad_status += bad_status;
            tl->multi_line += multi;
            tl->silent_accepts += silent;
            if (r.exited) ++tl->statuses[r.status];
            (r.exited && r.status == 2 ? tl->refused : tl->accepted) += 1;
        }
        if (r.exited && r.status == 4) {  // documented, but worth a look: slow on the host
            write_file(o.out / ("slow-" + std::to_string(i)), input);
            slow.push_back(std::to_string(i) + " [" + kTargetNames[t] + "]");
        }
        if (crash || r.hung || bad_status || multi || silent) {
            std::string kind = crash ? "crash" : r.hung ? "hang" : bad_status ? "status" : multi ? "multi-line" : "silent-accept";
            fs::path keep = o.out / ("finding-" + std::to_string(i) + "-" + kind);
            write_file(keep, input);
            std::string line = std::to_string(i) + " " + kind + " [" + kTargetNames[t] + "] status " +
                               std::to_string(r.status) + (r.exited ? "" : " (signal)") + ": " +
                               r.err.substr(0, r.err.find('\n'));
            findings.push_back(line);
            std::fprintf(stderr, "finding: %s\n", line.c_str());
        }
    }
};

void print_tally(const char* name, const Tally& t) {
    std::printf("%-14s %7llu %7llu %7llu %6llu %7llu %10llu %8llu %8llu\n", name, (unsigned long long)t.inputs,
                (unsigned long long)t.crashes, (unsigned long long)t.hangs, (unsigned long long)t.bad_status,
                (unsigned long long)t.multi_line, (unsigned long long)t.silent_accepts, (unsigned long long)t.refused,
                (unsigned long long)t.accepted);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--sim") o.sim = v;
        else if (k == "--out") o.out = v;
        else if (k == "--seed") o.seed = std::stoull(v);
        else if (k == "--seconds") o.seconds = std::stod(v);
        else if (k == "--jobs") o.jobs = unsigned(std::max(1, std::stoi(v)));
        else if (k == "--only") o.only = std::stol(v);
        else {
            std::fprintf(stderr, "fuzz: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    fs::create_directories(o.out);
    for (const auto& entry : fs::directory_iterator(o.out))  // findings of an earlier campaign
        for (const char* prefix : {"finding-", "slow-"})
            if (entry.path().filename().string().rfind(prefix, 0) == 0) fs::remove(entry.path());
    Campaign c(o);
    c.example = read_file(o.fw + "/Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf");
    c.algo = read_file(o.fw + "/FlashAlgo/TRELVAN_eFlash/TRELVAN_eFlash.elf");
    Bytes code = read_file(o.fw + "/Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.bin");
    if (c.example.empty() || c.algo.empty() || code.empty() || code.size() > kEflashSize) {
        std::fprintf(stderr, "fuzz: the kit's images are missing under %s (build first)\n", o.fw.c_str());
        return 2;
    }
    c.eflash.assign(kEflashSize, 0xFF);
    std::copy(code.begin(), code.end(), c.eflash.begin());
    c.code_size = uint32_t(code.size());

    std::atomic<uint64_t> next{o.only >= 0 ? uint64_t(o.only) : 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.seconds);
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < (o.only >= 0 ? 1u : o.jobs); ++w)
        workers.emplace_back([&, w] {
            fs::path dir = o.out / ("work-" + std::to_string(w));
            fs::create_directories(dir);
            for (;;) {
                if (std::chrono::steady_clock::now() >= deadline && o.only < 0) break;
                uint64_t i = next++;
                if (o.only >= 0 && i != uint64_t(o.only)) break;
                c.run_one(i, dir);
            }
            fs::remove_all(dir);
        });
    for (auto& t : workers) t.join();

    std::printf("fuzz campaign: seed %llu, %.0f s budget, %u jobs, %s\n", (unsigned long long)o.seed, o.seconds, o.jobs,
                o.sim.c_str());
    std::printf("%-14s %7s %7s %7s %6s %7s %10s %8s %8s\n", "target", "inputs", "crashes", "hangs", "status", "multi",
                "silent", "refused", "other");
    for (int t = 0; t < kTargets; ++t) print_tally(kTargetNames[t], c.by_target[t]);
    print_tally("all", c.total);
    std::printf("exit statuses:");
    for (auto [status, n] : c.total.statuses) std::printf(" %d:%llu", status, (unsigned long long)n);
    std::printf("\n");
    if (!c.slow.empty()) {
        std::printf("ended by the host-time limit (kept as slow-N):");
        for (const auto& n : c.slow) std::printf(" %s", n.c_str());
        std::printf("\n");
    }
    bool clean = c.findings.empty();
    std::printf("%s\n", clean ? "no findings" : "FINDINGS (inputs kept in the output directory):");
    for (const auto& f : c.findings) std::printf("  %s\n", f.c_str());
    return clean ? 0 : 1;
}
