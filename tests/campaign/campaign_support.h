// Images and helpers the campaign tests share.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "power_cut.h"
#include "sweep.h"
#include "trelvan/sim/board.h"
#include "trelvan/sim/elf.h"

namespace campaign_test {

using namespace trelvan::sim;

// Five operations: erase 0x30000, program 0x30000, 0x30004, 0x30000 again, erase 0x30200.
inline const std::string kWrites = std::string(TRELVAN_FW_DIR) + "/tests/firmware/campaign_test/campaign_writes.elf";
inline const std::string kLogDir = std::string(TRELVAN_FW_DIR) + "/Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_RecordLog";
inline const std::string kLog = kLogDir + "/EFLASH_RecordLog.elf";
inline const std::string kNaiveLog = kLogDir + "/EFLASH_RecordLog_naive.elf";

struct Shell {
    int status;
    std::string out;
};

// Runs a command line through the shell, with trelvan-sim as built.
inline Shell shell(std::string cmd, bool with_stderr = false) {
    if (cmd.rfind("trelvan-sim ", 0) == 0) cmd = std::string(TRELVAN_SIM_EXE) + cmd.substr(11);
    Shell r{-1, ""};
    std::FILE* p = popen((cmd + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string last_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t nl = text.find_last_of('\n');
    std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
    std::erase(line, '\r');
    return line;
}

}  // namespace campaign_test
