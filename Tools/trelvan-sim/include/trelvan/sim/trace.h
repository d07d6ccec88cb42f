// The bus trace: every access to a memory-mapped block, and every guest
// mistake a model reports, in execution order.
//
// By default the accesses are kept in memory for the tests to filter. A trace
// streamed to a file (the command line's --trace) writes each access and flag
// as a CSV line instead and keeps no access. Flags are kept up to kKeptFlags
// either way (the first ones), and all of them counted.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace trelvan::sim {

struct Access {
    uint64_t instruction = 0;  // instructions executed before the access
    uint64_t cycle = 0;        // core cycles before the access
    uint32_t pc = 0;           // instruction that made the access
    uint32_t addr = 0;
    uint32_t value = 0;
    uint8_t size = 4;          // bytes
    bool write = false;
};

struct Flag {
    uint64_t cycle = 0;
    uint32_t pc = 0;
    std::string block;
    std::string message;
};

class Trace {
public:
    static constexpr size_t kKeptFlags = 10'000;
    bool enabled = true;

    void record(const Access& a) {
        if (!enabled) return;
        if (out_) write(a);
        else accesses_.push_back(a);
    }
    void flag(Flag f) {
        ++flag_count_;
        if (out_) write(f);
        if (flags_.size() < kKeptFlags) flags_.push_back(std::move(f));
    }
    void clear() {
        accesses_.clear();
        flags_.clear();
        flag_count_ = 0;
    }

    // Streams every access and flag from here on to `out` (nullptr: back to
    // memory); the CSV header is written at once. The caller owns the file
    // and checks it for write errors.
    void stream_to(std::FILE* out);
    // Back to an earlier length (the board's state restore); a streamed trace keeps what it wrote.
    void truncate(size_t accesses, uint64_t flags) {
        if (accesses < accesses_.size()) accesses_.resize(accesses);
        if (flags < flags_.size()) flags_.resize(size_t(flags));
        flag_count_ = std::min(flag_count_, flags);
    }

    const std::vector<Access>& accesses() const { return accesses_; }
    // The first kKeptFlags flags; flag_count() counts every one.
    const std::vector<Flag>& flags() const { return flags_; }
    uint64_t flag_count() const { return flag_count_; }

    // Accesses whose address lies in [lo, hi).
    std::vector<Access> in_range(uint32_t lo, uint32_t hi) const {
        return filter([&](const Access& a) { return a.addr >= lo && a.addr < hi; });
    }
    std::vector<Access> at(uint32_t addr) const { return in_range(addr, addr + 1); }
    std::vector<Access> writes_to(uint32_t addr) const {
        return filter([&](const Access& a) { return a.write && a.addr == addr; });
    }
    std::vector<Access> filter(const std::function<bool(const Access&)>& keep) const {
        std::vector<Access> out;
        for (const auto& a : accesses_)
            if (keep(a)) out.push_back(a);
        return out;
    }
    bool has_flag(const std::string& block) const {
        for (const auto& f : flags_)
            if (f.block == block) return true;
        return false;
    }

private:
    void write(const Access& a);
    void write(const Flag& f);

    std::vector<Access> accesses_;
    std::vector<Flag> flags_;
    uint64_t flag_count_ = 0;
    std::FILE* out_ = nullptr;
};

}  // namespace trelvan::sim
