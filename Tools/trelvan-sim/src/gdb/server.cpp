// The GDB session: one handler per packet name, on top of the framing of
// packet.cpp. Running the core is the board's own run loop with its stop
// conditions; going backwards is History's re-run from a saved state.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "history.h"
#include "fd.h"
#include "listen_address.h"
#include "packet.h"
#include "target.h"
#include "trelvan/sim/gdb.h"

namespace trelvan::sim {

namespace gdb {
namespace {

// An upper bound: resume() also pauses at History's next save. With the default interval of 2^18
// instructions the looks come more often than this, until the interval has doubled past 2^20.
constexpr uint64_t kSlice = 1u << 20;  // instructions between looks at the connection
constexpr const char* kThread = "thread:1;";
// GDB's signal numbers
constexpr int kSigInt = 2, kSigIll = 4, kSigTrap = 5, kSigBus = 10, kSigSegv = 11, kSigXcpu = 24, kSigPwr = 32;

// Two lowercase digits, as stop and exit replies need them. Higher bits are cut off, so an exit
// status of 256 is shown as 00.
std::string hex8(unsigned v) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

// "addr,len" (and the rest after `end` in `rest`).
bool parse_addr_len(std::string_view s, uint64_t& addr, uint64_t& len, char end, std::string_view* rest) {
    // With `end` zero the length runs to the end of the string. Given ':' as `end`,
    // "20000000,4:deadbeef" yields the address 0x20000000, the length 4 and the rest "deadbeef".
    size_t comma = s.find(',');
    if (comma == std::string_view::npos) return false;
    size_t stop = end ? s.find(end, comma) : s.size();
    if (stop == std::string_view::npos) return false;
    if (!parse_hex(s.substr(0, comma), addr) || !parse_hex(s.substr(comma + 1, stop - comma - 1), len)) return false;
    // parse_hex() accepts 64 bits; this bound lets callers cast both numbers to uint32_t without
    // loss. Their sum can still pass 2^32.
    if (addr > UINT32_MAX || len > UINT32_MAX) return false;
    if (rest) *rest = s.substr(stop + (end ? 1 : 0));
    return true;
}

// One debugger's session on one connected socket. serve() reads a packet, finds its handler by
// name and sends what the handler returns; the loop ends once end_ is set, by the firmware ending,
// a kill, a detach, a stop signal or a lost connection. Handlers that run the core give their
// result to stop_reply(), which also records how a later kill should end the run. Changes made to
// the board from outside are passed on to History, whose re-runs would otherwise not reproduce
// them.
class Session {
public:
    // Both descriptors are borrowed: the caller keeps them open while the session lives and closes
    // them afterwards.
    Session(Board& board, const GdbOptions& options, int fd, int trace_dir)
        : board_(board), options_(options), ch_(fd), history_(board), trace_dir_(trace_dir) {}

    RunResult serve();

private:
    using Reply = std::optional<std::string>;  // nullopt: the packet gets no reply
    using Handler = Reply (Session::*)(std::string_view args);
    // The transparent comparison lets find() take a string_view into the packet without building a
    // string.
    static const std::map<std::string, Handler, std::less<>> kHandlers;

    // Packets
    Reply stop_status(std::string_view) { return last_stop_; }
    // PacketSize is hexadecimal in the protocol, so kMaxPacket goes out as 4000.
    Reply supported(std::string_view) {
        return "PacketSize=" + hex_len(PacketChannel::kMaxPacket) +
               ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;ReverseStep+;ReverseContinue+"
               ";swbreak+;hwbreak+;vContSupported+";
    }
    // The OK has to go out before the switch, while the client still acknowledges it and send()
    // still waits for the '+'. The empty optional then keeps serve() from replying a second time.
    Reply no_ack(std::string_view) {
        ch_.send("OK");
        ch_.set_no_ack(true);
        return std::nullopt;
    }
    Reply ok(std::string_view) { return "OK"; }
    Reply attached(std::string_view) { return "0"; }  // quitting GDB ends the run
    Reply current_thread(std::string_view) { return "QC1"; }
    Reply first_thread(std::string_view) { return "m1"; }
    Reply next_thread(std::string_view) { return "l"; }
    Reply xfer(std::string_view args);
    Reply read_registers(std::string_view);
    Reply write_registers(std::string_view args);
    Reply read_one_register(std::string_view args);
    Reply write_one_register(std::string_view args);
    Reply read_memory(std::string_view args);
    Reply write_memory_hex(std::string_view args);
    Reply write_memory_binary(std::string_view args);
    Reply flash_erase(std::string_view args);
    Reply flash_write(std::string_view args);
    Reply insert_point(std::string_view args) { return point(args, true); }
    Reply remove_point(std::string_view args) { return point(args, false); }
    Reply cont(std::string_view) { return resume(Mode::Continue); }
    Reply step(std::string_view) { return resume(Mode::Step); }
    Reply vcont_actions(std::string_view) { return "vCont;c;C;s;S;r"; }
    Reply vcont(std::string_view args);
    Reply reverse_step(std::string_view);
    Reply reverse_continue(std::string_view);
    Reply kill(std::string_view);
    Reply vkill(std::string_view);
    Reply detach(std::string_view);
    Reply monitor(std::string_view args);

    // Range steps single instructions until the PC leaves [lo, hi), so that the debugger need not
    // ask for each step of a source line.
    enum class Mode { Continue, Step, Range };
    std::string resume(Mode mode, uint32_t lo = 0, uint32_t hi = 0);
    std::string stop_reply(const RunResult& r);
    Reply point(std::string_view args, bool insert);
    bool write_memory(uint32_t addr, const std::string& bytes);
    // Called after a change has been made, because History keeps the state the board is in at that
    // moment as the one to re-run from.
    void changed_by_debugger() { history_.forget_future(); }
    void console_note(const std::string& text) { ch_.send("O" + text_to_hex(text)); }
    static std::string hex_len(uint64_t v) {
        std::ostringstream s;
        s << std::hex << v;
        return s.str();
    }

    Board& board_;
    const GdbOptions& options_;
    PacketChannel ch_;
    History history_;
    // Kept for the `?` packet, which asks for the latest stop again. The initial text serves a
    // debugger that asks before anything has run.
    std::string last_stop_ = std::string("T05") + kThread;
    // Set once the session is over; serve() sends the pending reply, leaves its loop and returns
    // this.
    std::optional<RunResult> end_;
    // How the firmware stopped for good (a fault, the time limit) at the
    // debugger's last stop: a kill or a debugger going away then ends the
    // run with that status, as the run would have ended without a debugger.
    std::optional<RunResult> firmware_end_;
    // A kill after a caught fault, for example, returns the fault with status 1 and not the kill's
    // own Exit with status 0.
    RunResult ended_by_debugger(RunResult r) const { return firmware_end_ ? *firmware_end_ : r; }
    // Multisets, since the debugger may insert the same address more than once and in both kinds;
    // each removal takes out one entry.
    std::multiset<uint32_t> soft_, hard_;
    int trace_dir_;               // where `monitor trace on` creates its file; -1: nowhere
    std::FILE* trace_ = nullptr;  // the file of `monitor trace on`
    std::string start_trace(const std::string& name);
    // The board lets go of the stream before the file is closed, or its next access would be
    // written to a closed FILE. Does nothing when no monitor trace is on.
    void end_trace() {
        if (!trace_) return;
        board_.trace().stream_to(nullptr);
        board_.trace().enabled = false;
        std::fclose(trace_);
        trace_ = nullptr;
    }
};

// The keys have to be exactly what split_name() yields. "vCont?" holds neither ':' nor ';', so it
// arrives whole and needs an entry of its own beside "vCont".
const std::map<std::string, Session::Handler, std::less<>> Session::kHandlers = {
    {"?", &Session::stop_status},
    {"qSupported", &Session::supported},
    {"QStartNoAckMode", &Session::no_ack},
    {"qAttached", &Session::attached},
    {"qC", &Session::current_thread},
    {"qfThreadInfo", &Session::first_thread},
    {"qsThreadInfo", &Session::next_thread},
    {"H", &Session::ok},
    {"T", &Session::ok},
    {"qXfer", &Session::xfer},
    {"g", &Session::read_registers},
    {"G", &Session::write_registers},
    {"p", &Session::read_one_register},
    {"P", &Session::write_one_register},
    {"m", &Session::read_memory},
    {"M", &Session::write_memory_hex},
    {"X", &Session::write_memory_binary},
    {"vFlashErase", &Session::flash_erase},
    {"vFlashWrite", &Session::flash_write},
    {"vFlashDone", &Session::ok},
    {"Z", &Session::insert_point},
    {"z", &Session::remove_point},
    {"c", &Session::cont},
    {"s", &Session::step},
    {"C", &Session::cont},  // the signal is not delivered: the core has none
    {"S", &Session::step},
    {"vCont?", &Session::vcont_actions},
    {"vCont", &Session::vcont},
    {"bs", &Session::reverse_step},
    {"bc", &Session::reverse_continue},
    {"k", &Session::kill},
    {"vKill", &Session::vkill},
    {"D", &Session::detach},
    {"qRcmd", &Session::monitor},
};

// The packet's name and its arguments: q, Q and v packets are named up to
// ':' ';' or ','; bs and bc by two letters; the others by their first.
std::pair<std::string_view, std::string_view> split_name(std::string_view p) {
    // Both parts are views into the packet, so its string must outlive them. "m20000000,4" gives
    // "m" and "20000000,4"; "vCont;c:1" gives "vCont" and "c:1". An empty packet gives an empty
    // name, which matches no handler.
    if (p.empty()) return {p, p};
    if (p[0] == 'q' || p[0] == 'Q' || p[0] == 'v') {
        size_t end = p.find_first_of(p[0] == 'v' ? ":;" : ":;,");
        if (end == std::string_view::npos) return {p, {}};
        return {p.substr(0, end), p.substr(end + 1)};
    }
    if (p[0] == 'b' && p.size() >= 2) return {p.substr(0, 2), p.substr(2)};
    return {p.substr(0, 1), p.substr(1)};
}

RunResult Session::serve() {
    board_.catch_faults(true);
    // Needed before the first packet: reverse_step() asks for begin(), which reads the first saved
    // state and so needs one to exist.
    history_.start();
    while (!end_) {
        if (g_gdb_stop) {
            end_ = ended_by_debugger({StopReason::StopRequested, 1, board_.pc(), "stopped by a signal"});
            break;
        }
        auto in = ch_.read();
        switch (in.kind) {
            case PacketChannel::Incoming::Closed:
                end_ = ended_by_debugger({StopReason::StopRequested, 1, board_.pc(), "the debugger went away"});
                break;
            case PacketChannel::Incoming::Interrupt:
                break;  // the core is halted already
            case PacketChannel::Incoming::Malformed:
                ch_.send("E01");
                break;
            case PacketChannel::Incoming::Packet: {
                auto [name, args] = split_name(in.data);
                auto it = kHandlers.find(name);
                Reply reply;
                // An error from the simulator fails the one packet with a note on the debugger's
                // console, and the session goes on.
                try {
                    // An empty reply is the protocol's answer for an unsupported packet; the
                    // debugger then does without it or tries another.
                    reply = it == kHandlers.end() ? std::string() : (this->*(it->second))(args);
                } catch (const SimError& e) {
                    console_note(std::string("trelvan-sim: ") + e.what() + "\n");
                    reply = "E01";
                }
                // An empty string is still sent, as an empty packet; a missing value sends
                // nothing, either because the handler replied itself or because the packet takes
                // no reply.
                if (reply) ch_.send(*reply);
                // Sending may be what reveals that the client has gone. A result that the handler
                // has already set is kept.
                if (ch_.closed() && !end_)
                    end_ = ended_by_debugger({StopReason::StopRequested, 1, board_.pc(), "the debugger went away"});
                break;
            }
        }
    }
    // Takes the debugger's hold off the board, whichever way the loop ended, and closes a trace
    // that is still open.
    board_.catch_faults(false);
    board_.clear_debug_stops();
    end_trace();
    return *end_;
}

// ---- registers and memory -----------------------------------------------------

Session::Reply Session::read_registers(std::string_view) {
    // Values are joined without separators, so the order of registers() is the layout of the
    // packet; write_registers() walks the same list.
    std::string out;
    for (const auto& r : registers()) out += read_register(board_, r);
    return out;
}

Session::Reply Session::write_registers(std::string_view args) {
    size_t at = 0;
    for (const auto& r : registers()) {
        // Four bits to a hex digit: a 32-bit register takes 8 characters.
        size_t n = size_t(r.bits / 4);
        // A packet that ends early leaves the remaining registers as they are.
        if (at + n > args.size()) break;
        if (!write_register(board_, r, args.substr(at, n))) return "E01";
        at += n;
    }
    changed_by_debugger();
    return "OK";
}

Session::Reply Session::read_one_register(std::string_view args) {
    uint64_t n;
    if (!parse_hex(args, n)) return "E01";
    const Register* r = find_register(int(n));
    return r ? read_register(board_, *r) : "E01";
}

Session::Reply Session::write_one_register(std::string_view args) {
    size_t eq = args.find('=');
    uint64_t n;
    if (eq == std::string_view::npos || !parse_hex(args.substr(0, eq), n)) return "E01";
    const Register* r = find_register(int(n));
    if (!r || !write_register(board_, *r, args.substr(eq + 1))) return "E01";
    changed_by_debugger();
    return "OK";
}

// Memory as the core sees it, peripherals through their models. An address
// nothing answers at is an error; a range that runs into one gives what lies before.
Session::Reply Session::read_memory(std::string_view args) {
    uint64_t addr, len;
    // Each byte becomes two hex digits in the reply, so 0x2000 bytes fill a payload of 0x4000.
    if (!parse_addr_len(args, addr, len, 0, nullptr) || len > PacketChannel::kMaxPacket / 2) return "E01";
    std::string bytes(len, '\0');
    size_t done = 0;
    while (done < len) {
        uint64_t a = addr + done;
        // Chunks end at 4 KiB boundaries, so a failure loses at most the chunk it happens in. For
        // 0x20 bytes at 0x20000FF0 the first chunk is 0x10 long, and its bytes are still returned
        // when the second, at 0x20001000, fails.
        size_t chunk = std::min<size_t>(len - done, 0x1000 - (a & 0xFFF));
        // Stops at the top of the 32-bit address space; without this the cast below would wrap
        // round to address 0.
        if (a + chunk > UINT32_MAX + 1ull) break;
        try {
            board_.read_mem(uint32_t(a), bytes.data() + done, chunk);
        } catch (const SimError&) {
            break;
        }
        done += chunk;
    }
    if (done == 0 && len) return "E0e";
    if (!in_memory(addr, done)) changed_by_debugger();  // a register read can have effects
    return to_hex(bytes.data(), done);
}

bool Session::write_memory(uint32_t addr, const std::string& bytes) {
    // Added in 64 bits, so that a range running past the top address is refused and does not wrap.
    // Ending exactly at 2^32 is allowed.
    if (uint64_t(addr) + bytes.size() > UINT32_MAX + 1ull) return false;
    try {
        if (!bytes.empty()) board_.write_mem(addr, bytes.data(), bytes.size());
    } catch (const SimError&) {
        return false;
    }
    changed_by_debugger();
    return true;
}

Session::Reply Session::write_memory_hex(std::string_view args) {
    uint64_t addr, len;
    std::string_view data;
    std::string bytes;
    // The length in the packet must match the decoded data; nothing is written when it does not.
    if (!parse_addr_len(args, addr, len, ':', &data) || !hex_to_bytes(data, bytes) || bytes.size() != len)
        return "E01";
    return write_memory(uint32_t(addr), bytes) ? "OK" : "E0e";
}

Session::Reply Session::write_memory_binary(std::string_view args) {
    uint64_t addr, len;
    std::string_view data;
    // The channel has already undone the escapes, so these are the raw bytes and their number
    // compares directly with the length. A length of 0 is accepted and answered OK.
    if (!parse_addr_len(args, addr, len, ':', &data) || data.size() != len) return "E01";
    return write_memory(uint32_t(addr), std::string(data)) ? "OK" : "E0e";
}

Session::Reply Session::flash_erase(std::string_view args) {
    uint64_t addr, len;
    // The range check comes first because the address is used below as an index into the flash
    // array, whose first byte is thus address 0.
    if (!parse_addr_len(args, addr, len, 0, nullptr) || !in_eflash(addr, len)) return "E01";
    auto flash = board_.eflash();
    std::fill(flash.begin() + addr, flash.begin() + addr + len, 0xFF);
    // The fill went straight into the array, past the board's own write path, so the board is told
    // which range changed.
    board_.eflash_changed(uint32_t(addr), uint32_t(len));
    changed_by_debugger();
    return "OK";
}

Session::Reply Session::flash_write(std::string_view args) {
    // The first colon ends the address; the binary data after it may hold colons too. The packet
    // carries no length, so the data's own size is used.
    size_t colon = args.find(':');
    uint64_t addr;
    if (colon == std::string_view::npos || !parse_hex(args.substr(0, colon), addr)) return "E01";
    std::string data(args.substr(colon + 1));
    if (!in_eflash(addr, data.size())) return "E01";
    return write_memory(uint32_t(addr), data) ? "OK" : "E0e";
}

Session::Reply Session::xfer(std::string_view args) {
    // features:read:target.xml:OFF,LEN  or  memory-map:read::OFF,LEN
    std::string doc;
    // The offsets 25 and 17 below are the lengths of the two prefixes, so what is left is
    // "OFF,LEN".
    std::string_view range;
    if (args.starts_with("features:read:target.xml:")) {
        doc = target_xml();
        range = args.substr(25);
    } else if (args.starts_with("memory-map:read::")) {
        doc = memory_map_xml();
        range = args.substr(17);
    } else {
        // E00 answers a request for another file of a known object; the empty reply says that the
        // object itself is not supported.
        return args.starts_with("features:read:") ? "E00" : "";
    }
    uint64_t off, len;
    if (!parse_addr_len(range, off, len, 0, nullptr)) return "E01";
    if (off >= doc.size()) return "l";
    // One byte of the payload goes to the leading letter. Of a document of 0x5000 bytes a first
    // request gets at most 0x3FFF, marked 'm' for more to come; the request from there gets the
    // last 0x1001, marked 'l'.
    len = std::min<uint64_t>({len, doc.size() - off, PacketChannel::kMaxPacket - 1});
    return (off + len >= doc.size() ? "l" : "m") + doc.substr(off, len);
}

// ---- breakpoints and watchpoints -------------------------------------------------

Session::Reply Session::point(std::string_view args, bool insert) {
    // TYPE,ADDR,KIND[;conditions]
    if (args.size() < 2 || args[1] != ',' || args[0] < '0' || args[0] > '4') return "";
    std::string_view rest = args.substr(2);
    // Conditions after the ';' are dropped, so a breakpoint stops each time it is reached. The
    // last number is the length in bytes for a watchpoint and has no use for a breakpoint.
    rest = rest.substr(0, rest.find(';'));
    uint64_t addr, kind;
    if (!parse_addr_len(rest, addr, kind, 0, nullptr)) return "E01";
    auto a = uint32_t(addr);
    switch (args[0]) {
        case '0':
        case '1': {
            auto& set = args[0] == '0' ? soft_ : hard_;
            if (insert) {
                set.insert(a);
                board_.add_breakpoint(a);
            } else if (auto it = set.find(a); it != set.end()) {
                // Erases by iterator, which removes one entry; erasing by value would remove every
                // equal one. An address that was not set is answered OK as well, so a repeated
                // removal does no harm.
                set.erase(it);
                // With 0x100 inserted as both a software and a hardware breakpoint, removing one
                // leaves the other in force; the board drops the address when neither set holds
                // it.
                if (!soft_.contains(a) && !hard_.contains(a)) board_.remove_breakpoint(a);
            }
            return "OK";
        }
        default: {
            if (kind == 0) return "E01";
            WatchKind k = args[0] == '2' ? WatchKind::Write : args[0] == '3' ? WatchKind::Read : WatchKind::Access;
            if (insert) board_.add_watchpoint(a, uint32_t(kind), k);
            else board_.remove_watchpoint(a, uint32_t(kind), k);
            return "OK";
        }
    }
}

// ---- running --------------------------------------------------------------------

std::string Session::resume(Mode mode, uint32_t lo, uint32_t hi) {
    // Runs the core in slices until there is something to report. Between slices it lets History
    // save and looks for an interrupt; running out of a slice's budget is a stop for the debugger
    // just when a step or a range is complete.
    firmware_end_.reset();  // the firmware goes on from where it stopped
    for (;;) {
        uint64_t now = board_.instructions();
        // The slice ends exactly at the next save, which passed() needs in order to save there. At
        // instruction 300000 with an interval of 262144 the next save is at 524288, so the slice
        // is 224288.
        uint64_t slice = mode == Mode::Continue ? std::min(kSlice, history_.next_save() - now) : 1;
        board_.set_instruction_budget(slice);
        RunResult r;
        try {
            r = board_.run();
        } catch (const SimError& e) {
            // The budget is lifted on this path too, so that it does not cut short a later run
            // that sets none, such as the one in detach().
            board_.clear_instruction_budget();
            console_note(std::string("trelvan-sim: ") + e.what() + "\n");
            return last_stop_ = "T" + hex8(kSigSegv) + kThread;
        }
        board_.clear_instruction_budget();
        if (r.reason == StopReason::InstructionLimit) {
            // Called after single steps as well, since a step can land on the point where a state
            // is due.
            history_.passed();
            if (mode == Mode::Step || (mode == Mode::Range && (board_.pc() < lo || board_.pc() >= hi)))
                return stop_reply(r);
            if (ch_.interrupt_pending())
                return stop_reply({StopReason::StopRequested, 0, board_.pc(), "interrupted by the debugger"});
            continue;
        }
        // The access has already been made here. If it was the 1000th instruction, the board goes
        // back to 999, while `r` keeps the address and kind for the reply.
        if (r.reason == StopReason::WatchpointHit) {
            // GDB on Arm expects the stop before the accessing instruction,
            // and steps over it itself.
            history_.go_to(board_.instructions() - 1);
        }
        return stop_reply(r);
    }
}

// Builds the reply and keeps the session's records: last_stop_ for a halt that can be resumed,
// firmware_end_ for one that would have ended the run, end_ when the run is over.
std::string Session::stop_reply(const RunResult& r) {
    std::string t;
    switch (r.reason) {
        case StopReason::InstructionLimit:
        case StopReason::None:
            t = "T05";
            break;
        case StopReason::BreakpointHit: {
            // Reported as a software breakpoint when the address is in both sets or in neither.
            bool soft = soft_.contains(r.pc) || !hard_.contains(r.pc);
            t = std::string("T05") + (soft ? "swbreak:;" : "hwbreak:;");
            break;
        }
        case StopReason::WatchpointHit: {
            const char* kind = r.watch == WatchKind::Write ? "watch" : r.watch == WatchKind::Read ? "rwatch" : "awatch";
            // A write to 0x20000010 becomes "T05watch:20000010;thread:1;".
            t = "T05" + std::string(kind) + ":" + hex_len(r.data_addr) + ";";
            break;
        }
        case StopReason::StopRequested:
            t = "T" + hex8(kSigInt);
            break;
        case StopReason::Breakpoint:  // a BKPT instruction of the firmware
            t = "T" + hex8(kSigTrap);
            break;
        case StopReason::FaultCaught:
            console_note("trelvan-sim: " + r.message + "\n");
            // In a caught fault `status` tells the kind of fault, which picks the signal below. It
            // is no exit status, so the recorded end gets 1 in its place.
            firmware_end_ = RunResult{StopReason::Fault, 1, r.pc, r.message};
            t = "T" + hex8(r.status == kUsageFault ? kSigIll : r.status == kBusFault ? kSigBus : kSigSegv);
            break;
        case StopReason::Fault:
            console_note("trelvan-sim: " + r.message + "\n");
            firmware_end_ = r;
            t = "T" + hex8(kSigSegv);
            break;
        case StopReason::TimeLimit:
        case StopReason::HostTimeLimit:
            console_note("trelvan-sim: " + r.message + "\n");
            firmware_end_ = r;
            t = "T" + hex8(kSigXcpu);
            break;
        case StopReason::PowerCut:  // the state at the cut; the board stays off
            console_note("trelvan-sim: " + r.message + "\n");
            t = "T" + hex8(kSigPwr);
            break;
        case StopReason::Exit:
        case StopReason::ConsoleText:
        case StopReason::StopAddress:
            // The run is over, so the reply is 'W' with the exit status and last_stop_ stays as it
            // was. Ending on console text or a stop address counts as status 0.
            end_ = r;
            return "W" + hex8(unsigned(r.reason == StopReason::Exit ? r.status : 0));
    }
    return last_stop_ = t + kThread;
}

// vCont;ACTION[:THREAD][;ACTION[:THREAD]]...: the first action for our thread (or all).
Session::Reply Session::vcont(std::string_view args) {
    while (!args.empty()) {
        std::string_view action = args.substr(0, args.find(';'));
        // Moves on to what follows the ';' before the action is judged, so that skipping an action
        // for another thread makes progress.
        args = action.size() < args.size() ? args.substr(action.size() + 1) : std::string_view{};
        std::string_view thread;
        if (size_t colon = action.find(':'); colon != std::string_view::npos) {
            thread = action.substr(colon + 1);
            action = action.substr(0, colon);
        }
        // No thread, or -1, means all of them, and there is just thread 1. In "s:1;c" the step
        // applies and the continue is not looked at.
        if (!thread.empty() && thread != "1" && thread != "-1" && thread != "p1.1" && thread != "p1.-1") continue;
        if (action.empty()) return "E01";
        switch (action[0]) {
            case 'c':
            case 'C': return resume(Mode::Continue);
            case 's':
            case 'S': return resume(Mode::Step);
            case 'r': {
                uint64_t lo, hi;
                // The second number is the end address here and not a length: "r8000100,8000110"
                // steps while the PC is from 0x8000100 up to, not including, 0x8000110.
                if (!parse_addr_len(action.substr(1), lo, hi, 0, nullptr)) return "E01";
                return resume(Mode::Range, uint32_t(lo), uint32_t(hi));
            }
            default: return "E01";
        }
    }
    return "E01";
}

Session::Reply Session::reverse_step(std::string_view) {
    // One instruction earlier, the fault or time limit that stopped the firmware has not happened
    // yet.
    firmware_end_.reset();
    uint64_t now = board_.instructions();
    // Tells the debugger that the recorded history ends here; the board does not move.
    if (now <= history_.begin()) return last_stop_ = std::string("T05replaylog:begin;") + kThread;
    history_.go_to(now - 1);
    return last_stop_ = std::string("T05") + kThread;
}

Session::Reply Session::reverse_continue(std::string_view) {
    // The search can take many re-runs, so it is given the means to notice an interrupt. A stop it
    // finds is reported in the same form as one met going forward.
    auto hit = history_.last_stop_before_now([this] { return ch_.interrupt_pending(); });
    if (!hit) return last_stop_ = std::string("T05replaylog:begin;") + kThread;
    return stop_reply(*hit);
}

Session::Reply Session::kill(std::string_view) {
    end_ = ended_by_debugger({StopReason::Exit, 0, board_.pc(), "killed by the debugger"});
    // GDB expects no answer to `k`, unlike vKill below.
    return std::nullopt;
}

Session::Reply Session::vkill(std::string_view) {
    end_ = ended_by_debugger({StopReason::Exit, 0, board_.pc(), "killed by the debugger"});
    return "OK";
}

// The run goes on without the debugger, as it would have without one.
Session::Reply Session::detach(std::string_view) {
    // Sent ahead of the run, which returns when the firmware ends and may take long; the debugger
    // would wait for its answer all that time.
    ch_.send("OK");
    // With catching off and the debug stops gone, neither a fault nor a breakpoint halts the run
    // for a debugger that has left.
    board_.catch_faults(false);
    board_.clear_debug_stops();
    end_ = board_.run();
    return std::nullopt;
}

// ---- monitor commands --------------------------------------------------------------

Session::Reply Session::monitor(std::string_view args) {
    std::string cmd;
    // The command arrives as hex digits: 74696d65 is "time".
    if (!hex_to_bytes(args, cmd)) return "E01";
    std::istringstream words(cmd);
    std::string verb, what, file;
    // Missing words stay empty, which the tests below rely on; anything after the third word is
    // ignored.
    words >> verb >> what >> file;
    std::ostringstream out;
    if (verb == "help" || verb.empty()) {
        out << "reset            core reset: models to reset values, PC from the vector table\n"
               "time             virtual time, instructions and cycles so far\n"
               "trace on NAME    record every peripheral access from now on, to a new file NAME\n"
               "                 in the directory of the board's --trace-dir\n"
               "trace off        stop recording (the file is CSV, as --trace writes it)\n"
               "help             this list\n";
    } else if (verb == "reset") {
        // A reset supplied by the caller takes the place of the board's own.
        if (options_.reset) options_.reset();
        else board_.reset();
        changed_by_debugger();
        out << "board reset; PC " << std::hex << "0x" << board_.pc() << " (run `flushregs` to see it)\n";
    } else if (verb == "time") {
        char line[200];
        std::snprintf(line, sizeof line, "virtual time %.9f s, %llu instructions, %llu cycles, core clock %u Hz\n",
                      board_.seconds(), (unsigned long long)board_.instructions(),
                      (unsigned long long)board_.cycles(), board_.core_clock_hz());
        out << line;
    } else if (verb == "trace" && what == "on" && !file.empty()) {
        if (trace_) {
            out << "a trace is on already\n";
        } else if (board_.trace().enabled) {
            // Recording without trace_ belongs to --trace. Starting here would redirect its
            // stream, and end_trace() would later switch it off.
            out << "the board traces to the file of --trace already\n";
        } else {
            out << start_trace(file);
        }
    } else if (verb == "trace" && what == "off") {
        // The message is chosen first, because end_trace() clears trace_.
        out << (trace_ ? "trace written\n" : "no trace is on\n");
        end_trace();
    } else {
        out << "unknown monitor command '" << cmd << "'; try 'monitor help'\n";
    }
    console_note(out.str());
    return "OK";
}

// Whoever connects may name the file: it is only ever a new file directly in
// the directory the board's user chose with --trace-dir, created without
// following a link and never replacing anything (an input, the eflash file).
std::string Session::start_trace(const std::string& name) {
    if (trace_dir_ < 0) return "monitor trace needs --trace-dir DIR on the board's command line\n";
    if (name == "." || name == ".." || name.find('/') != std::string::npos)
        return "trelvan-sim: " + name + ": a trace file is a plain name inside the --trace-dir directory\n";
    // The name is resolved against the directory opened at the start, whatever its path leads to
    // by now. O_EXCL makes the check and the creation one step, so no file can appear in between.
    int fd = ::openat(trace_dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) return "trelvan-sim: " + name + ": exists already: a trace never replaces a file\n";
    std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "w");
    if (!f) {
        // Saved before close(), which may overwrite errno. When fdopen() fails the descriptor is
        // still ours to close; after success it belongs to the FILE.
        int err = errno;
        if (fd >= 0) ::close(fd);
        return "trelvan-sim: " + name + ": cannot write: " + std::strerror(err) + "\n";
    }
    trace_ = f;
    board_.trace().enabled = true;
    board_.trace().stream_to(f);
    return "tracing peripheral accesses to " + name + " in the trace directory\n";
}

// ---- listening -------------------------------------------------------------------

int listen_on(const std::string& address, std::string& shown, bool& loopback) {
    // The last colon separates host and port. "3333" and ":3333" both mean port 3333 on 127.0.0.1.
    size_t colon = address.rfind(':');
    std::string host = colon == std::string::npos ? "" : address.substr(0, colon);
    std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
    if (host.empty()) host = "127.0.0.1";
    sockaddr_in addr = listen_address(host, port, "--gdb " + address);
    // Owned from here on, so the socket is closed if something below throws; release() hands it to
    // the caller at the end.
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    // SO_REUSEADDR lets a new run listen on the port while connections of an earlier one are still
    // in TIME_WAIT. The chain stops at the first call that fails.
    bool ok = fd.get() >= 0 && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd.get(), 1) == 0;
    if (!ok) throw SimError("--gdb " + address + ": cannot listen: " + std::strerror(errno));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
    shown = host + ":" + std::to_string(ntohs(bound.sin_port));
    loopback = ntohl(bound.sin_addr.s_addr) >> 24 == 127;
    return fd.release();
}

}  // namespace
}  // namespace gdb

// Of the type a signal handler may write. It is polled, while waiting for a client and during the
// session, so a signal takes effect at the next look.
volatile std::sig_atomic_t g_gdb_stop = 0;

// Waits for one debugger and serves it until the session ends. The trace directory is opened and
// the address bound before the wait, so a bad option is reported at once and not after a client
// has connected.
RunResult serve_gdb(Board& board, const GdbOptions& options) {
    using namespace gdb;
    Fd trace_dir;
    if (!options.trace_dir.empty()) {
        trace_dir.reset(::open(options.trace_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (trace_dir.get() < 0) throw SimError("--trace-dir " + options.trace_dir + ": " + std::strerror(errno));
    }
    std::string shown;
    bool loopback = true;
    Fd listener(listen_on(options.address, shown, loopback));
    std::fprintf(stderr, "trelvan-sim: waiting for gdb on %s\n", shown.c_str());
    if (!loopback)
        std::fprintf(stderr,
                     "trelvan-sim: warning: %s is reachable from other machines, and whoever connects first controls "
                     "the board\n",
                     shown.c_str());
    std::fflush(stderr);
    int c = -1;
    while (c < 0) {
        // Woken now and then to see whether a signal ended the wait.
        pollfd p{listener.get(), POLLIN, 0};
        // A signal that comes just after this look is seen within 100 ms, when poll() times out.
        if (g_gdb_stop) return RunResult{StopReason::StopRequested, 1, board.pc(), "stopped by a signal"};
        if (poll(&p, 1, 100) <= 0) continue;
        c = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // These errors concern one attempt, for instance a client that left before it was
        // accepted, and the wait goes on; others end it.
        if (c < 0 && errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) break;
    }
    if (c < 0) throw SimError(std::string("--gdb: accept: ") + std::strerror(errno));
    Fd client(c);
    listener.reset();  // one session: a second client is refused
    // Packets are small and each waits for an answer; without TCP_NODELAY the kernel could hold
    // one back to join it with later data.
    int one = 1;
    setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Session session(board, options, client.get(), trace_dir.get());
    return session.serve();
}

}  // namespace trelvan::sim
