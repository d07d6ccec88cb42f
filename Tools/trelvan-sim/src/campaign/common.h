// Small helpers the campaigns share: the fields of a text form, and the exit
// status `trelvan-sim run` gives a run.
#pragma once

#include <string>
#include <vector>

#include "trelvan/sim/board.h"

namespace trelvan::sim {

// The fields between separators ("a,,b" gives "a", "", "b"; "" gives "").
inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(sep, from);
        out.push_back(text.substr(from, at - from));
        if (at == std::string::npos) return out;
        from = at + 1;
    }
}

// The status `trelvan-sim run` exits with for a run that ended so.
inline int run_status(const RunResult& r) {
    switch (r.reason) {
        case StopReason::Exit: return r.status >= 0 && r.status <= 255 ? r.status : 255;
        case StopReason::ConsoleText: return 0;
        case StopReason::TimeLimit: return 3;
        case StopReason::HostTimeLimit: return 4;
        default: return 1;
    }
}

}  // namespace trelvan::sim
