// The trace streamed to a file: one CSV line per access, a comment line per flag.
#include "trelvan/sim/trace.h"

namespace trelvan::sim {

void Trace::stream_to(std::FILE* out) {
    out_ = out;
    if (out_) std::fputs("instruction,cycle,pc,dir,addr,size,value\n", out_);
}

void Trace::write(const Access& a) {
    std::fprintf(out_, "%llu,%llu,0x%08X,%s,0x%08X,%u,0x%08X\n", (unsigned long long)a.instruction,
                 (unsigned long long)a.cycle, a.pc, a.write ? "W" : "R", a.addr, unsigned(a.size), a.value);
}

void Trace::write(const Flag& f) {
    std::fprintf(out_, "# flag cycle %llu pc 0x%08X %s: %s\n", (unsigned long long)f.cycle, f.pc, f.block.c_str(),
                 f.message.c_str());
}

}  // namespace trelvan::sim
