// trelvan-sim serve: the board as a debug probe sees it, driven over a pipe.
//
//   serve [--eflash FILE]
//       loads the eflash image FILE if it exists, then reads requests on
//       standard input, one per line, and answers each with one line on
//       standard output: "ok" with the values asked for, or "error" and what
//       is wrong (the session goes on; a line longer than the longest request
//       is refused without being kept). At "quit" or the end of the input the
//       eflash is saved to FILE, which stays locked for the session.
//
// Requests (numbers in C notation: 0x... hexadecimal, else decimal):
//   reset                  core reset, the core left halted at the reset vector
//   read ADDR LEN          -> ok HEX        (eflash and SRAM)
//   write ADDR HEX         -> ok            (SRAM only: eflash changes only
//                                            through its controller)
//   reg NAME               -> ok 0xVALUE    (r0..r12 sp lr pc xpsr msp psp
//   reg NAME VALUE         -> ok             primask basepri faultmask control)
//   run SECONDS            runs from PC until the core stops, at most SECONDS
//                          of virtual time -> ok STOP 0xPC [message], STOP one
//                          of breakpoint, exit, time-limit, fault, other
//   quit
// A flash download algorithm host (a debugger's flash driver) writes the
// algorithm and its buffers to SRAM, sets the registers, runs to the BKPT at
// its return address and reads R0, exactly as over a probe.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "trelvan/sim/board.h"
#include "trelvan/sim/cli.h"
#include "trelvan/sim/core_registers.h"
#include "trelvan/sim/host_file.h"

#include "board_internal.h"

namespace trelvan::sim {

using detail::hex32;

namespace {

constexpr size_t kMaxTransfer = kEflashSize;  // bytes in one read or write
// The longest request: a write of kMaxTransfer bytes, with room for its words.
constexpr size_t kMaxLine = 2 * kMaxTransfer + 64;

// The next line of `in` without its '\n'; false at the end of the input.
// A line longer than kMaxLine is read to its end but not kept: too_long.
bool read_line(std::istream& in, std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    std::streambuf* buf = in.rdbuf();
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) return false;
    for (; c != std::char_traits<char>::eof() && c != '\n'; c = buf->sbumpc()) {
        if (line.size() < kMaxLine) line.push_back(char(c));
        else too_long = true;
    }
    return true;
}

struct ServeOptions {
    std::string eflash_file;
};

ServeOptions g_serve;
CLI::App* g_serve_cmd = nullptr;

uint32_t number(const std::string& text, const char* what) {
    uint64_t v = 0;
    const char* b = text.data();
    const char* e = b + text.size();
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) b += 2, base = 16;
    auto [p, ec] = std::from_chars(b, e, v, base);
    if (b == e || ec != std::errc() || p != e || v > UINT32_MAX)
        throw SimError(std::string(what) + " '" + text + "' is not a 32-bit number");
    return uint32_t(v);
}

const char* stop_name(StopReason r) {
    switch (r) {
        case StopReason::Breakpoint: return "breakpoint";
        case StopReason::Exit: return "exit";
        case StopReason::TimeLimit: return "time-limit";
        case StopReason::Fault: return "fault";
        default: return "other";
    }
}

// One request; returns the answer without its "ok".
std::string serve_one(Board& board, const std::vector<std::string>& w) {
    auto want = [&](size_t lo, size_t hi) {
        if (w.size() < lo || w.size() > hi) throw SimError(w[0] + ": wrong number of arguments");
    };
    const std::string& cmd = w[0];
    if (cmd == "reset") {
        want(1, 1);
        board.reset();
        return "";
    }
    if (cmd == "read") {
        want(3, 3);
        uint32_t addr = number(w[1], "address"), len = number(w[2], "length");
        if (len > kMaxTransfer) throw SimError("read: more than " + std::to_string(kMaxTransfer) + " bytes");
        if (!in_memory(addr, len))
            throw SimError("read: " + hex32(addr) + " + " + std::to_string(len) + " is not in the eflash or the SRAM");
        std::vector<uint8_t> bytes(len);
        board.read_mem(addr, bytes.data(), len);
        std::string out = " ";
        out.reserve(1 + 2 * len);
        static const char digits[] = "0123456789abcdef";
        for (uint8_t b : bytes) out += digits[b >> 4], out += digits[b & 15];
        return out;
    }
    if (cmd == "write") {
        want(3, 3);
        uint32_t addr = number(w[1], "address");
        const std::string& hex = w[2];
        if (hex.size() % 2 || hex.size() / 2 > kMaxTransfer) throw SimError("write: bad data length");
        std::vector<uint8_t> bytes(hex.size() / 2);
        for (size_t i = 0; i < bytes.size(); ++i) {
            auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, bytes[i], 16);
            if (ec != std::errc() || p != hex.data() + 2 * i + 2) throw SimError("write: data is not hexadecimal");
        }
        if (!in_sram(addr, bytes.size()))
            throw SimError("write: " + hex32(addr) + " + " + std::to_string(bytes.size()) + " is not in the SRAM");
        board.write_mem(addr, bytes.data(), bytes.size());
        return "";
    }
    if (cmd == "reg") {
        want(2, 3);
        std::optional<int> id = core_register(w[1]);
        if (!id) throw SimError("reg: no register " + w[1]);
        if (w.size() == 3) {
            board.set_reg(*id, number(w[2], "value"));
            return "";
        }
        return " " + hex32(board.reg(*id));
    }
    if (cmd == "run") {
        want(2, 2);
        double s = 0;
        std::istringstream in(w[1]);
        if (!(in >> s) || !in.eof() || !(s > 0)) throw SimError("run: '" + w[1] + "' is not a positive number of seconds");
        board.set_time_limit(board.seconds() + s);
        RunResult r;
        try {
            r = board.run();
        } catch (...) {
            board.set_time_limit(0);
            throw;
        }
        board.set_time_limit(0);
        std::string out = std::string(" ") + stop_name(r.reason) + " " + hex32(r.pc);
        if (r.reason == StopReason::Exit) out += " " + std::to_string(r.status);
        if (!r.message.empty() && r.reason != StopReason::Breakpoint) out += " " + r.message;
        return out;
    }
    throw SimError("unknown request " + cmd);
}

int run_serve(const ServeOptions& o) {
    Board board;
    board.trace().enabled = false;
    board.set_host_time_limit(kDefaultHostTimeLimit);  // each run request
    std::unique_ptr<EflashFile> eflash;  // locked for the whole session
    try {
        if (!o.eflash_file.empty()) {
            eflash = std::make_unique<EflashFile>(o.eflash_file);
            eflash->load_into(board);
        }
        board.reset();
    } catch (const SimError& e) {
        std::cerr << "trelvan-sim serve: " << e.what() << "\n";
        return kExitBadInput;
    }
    std::string line;
    for (bool too_long = false; read_line(std::cin, line, too_long);) {
        if (too_long) {
            std::cout << "error request longer than " << kMaxLine << " bytes\n" << std::flush;
            continue;
        }
        std::istringstream in(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(in), {}};
        if (words.empty()) continue;
        if (words[0] == "quit") break;
        std::string answer;
        try {
            answer = "ok" + serve_one(board, words);
        } catch (const SimError& e) {
            answer = std::string("error ") + e.what();
        }
        std::cout << answer << "\n" << std::flush;
    }
    if (!eflash) return 0;
    try {
        eflash->save(board);
    } catch (const SimError& e) {
        std::cerr << "trelvan-sim serve: " << e.what() << "\n";
        return kExitBadInput;
    }
    return 0;
}

}  // namespace

void register_serve_command(CLI::App& app) {
    g_serve_cmd = app.add_subcommand("serve", "serve memory, register and run requests on standard input (a probe's view)");
    g_serve_cmd->add_option("--eflash", g_serve.eflash_file, "eflash image file, loaded first and saved at the end");
}

bool serve_command_parsed() { return g_serve_cmd && g_serve_cmd->parsed(); }

int run_serve_command() { return run_serve(g_serve); }

}  // namespace trelvan::sim
