/*
 * Turns verbs such as "wait for this text" into bounded runs of the board. A verb fixes a deadline
 * in virtual time and calls run_until() in a loop; listeners set up by the constructor watch UART
 * bytes and pin changes during the run, note what they saw and ask the board to stop. The verb
 * then reads that note, and goes on running if the stop was for something else. Stream positions
 * are absolute byte counts, so they stay valid when old output is dropped. Once the firmware has
 * ended, run_until() no longer runs the board until reset() or restore() changes the recorded
 * ending.
 */
#include "scenario/session.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gpio.h"
#include "trelvan/sim/core_registers.h"
#include "trelvan/sim/host_file.h"

namespace trelvan::sim::scenario {

namespace {

// Output kept per UART: all of it up to twice this, then the newest part.
constexpr size_t kSerialKept = 1u << 20;
// A wait that is running looks for its match, at every byte, in the newest
// this many bytes of unmatched output (the whole of it when the wait starts).
constexpr size_t kSearchWindow = 4096;

// A span of virtual time as a step gives it: "2 s", "0.05 s".
std::string span_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", s);
    return buf;
}

// A point in time, with fixed microsecond digits: 1.5 gives "1.500000 s".
std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6f s", s);
    return buf;
}

Gpio& gpio_port(Board& board, char port) {
    Gpio* g = board.gpio(port);
    if (!g) throw SimError(std::string("no GPIO port ") + port);
    return *g;
}

}  // namespace

// The base class is initialised first, so the message is built from reason and tail before the
// members below move them away.
StepFailed::StepFailed(std::string reason, double seconds, std::string tail)
    : SimError(reason + " at " + seconds_text(seconds) +
               (tail.empty() ? "; the console printed nothing" : "; console tail:\n" + tail)),
      reason_(std::move(reason)), seconds_(seconds), tail_(std::move(tail)) {}

// Puts a backslash before each character with a meaning in a regex, so "[ok]" becomes "\[ok\]" and
// matches those four characters.
std::string literal_regex(std::string_view text) {
    static constexpr std::string_view kSpecial = R"(\^$.|?*+()[]{}/-)";
    std::string out;
    for (char c : text) {
        if (kSpecial.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

PinId pin_by_name(std::string_view name) {
    auto id = parse_pin(name);
    if (!id) throw SimError("no pin '" + std::string(name) + "' (PA0..PA15, PC0..PC15, PF0..PF15, LED, BUTTON, ...)");
    return *id;
}

// One UART's output: the newest part of it, where the next wait starts
// looking, and the wait that runs now.
struct Session::Serial {
    std::string text;
    uint64_t dropped = 0;  // bytes no longer kept before text[0]
    uint64_t matched = 0;  // absolute position: output before it has been matched
    // Points at the caller's regex, so it is set only while wait_serial() runs; null tells the
    // UART listener not to search.
    const std::regex* wait = nullptr;
    std::optional<SerialMatch> hit;  // what the wait found
    uint64_t hit_end = 0;            // absolute position of its end

    // Bytes received so far, dropped ones included: the absolute position just past the newest
    // byte.
    uint64_t length() const { return dropped + text.size(); }
    // Turns an absolute position into an iterator. A position already dropped maps to the oldest
    // kept byte: with dropped = 1000, 1500 gives text[500] and 400 gives text[0].
    std::string::const_iterator at(uint64_t pos) const {
        return text.begin() + std::ptrdiff_t(pos > dropped ? pos - dropped : 0);
    }
    void put(char c) {
        text.push_back(c);
        // Trimming only at twice the kept size makes the costly erase rare: at 2097153 bytes it
        // drops 1048577 and keeps 1048576, and the next trim is another 1048577 bytes away.
        if (text.size() > 2 * kSerialKept) {
            size_t drop = text.size() - kSerialKept;
            text.erase(0, drop);
            dropped += drop;
            // Unmatched output that was dropped can't be matched any more, so the position moves
            // up to the first kept byte.
            matched = std::max(matched, dropped);
        }
    }
    // Looks for the wait's match in the unmatched output from `from` on.
    bool search(uint64_t from) {
        // Needs `wait` to be set. The groups are copied as strings because the iterators in
        // `found` die when put() next changes the text.
        std::match_results<std::string::const_iterator> found;
        if (!std::regex_search(at(std::max(from, matched)), text.cend(), found, *wait)) return false;
        hit.emplace();
        for (const auto& g : found) {
            hit->groups.push_back(g.str());
            hit->matched.push_back(g.matched);
        }
        // Kept as an absolute position because put() may trim the text before the wait reads it.
        hit_end = dropped + uint64_t(found[0].second - text.cbegin());
        return true;
    }
};

Session::Session(BoardConfig config) : board_(std::make_unique<Board>(config)) {
    static std::atomic<uint64_t> sessions{0};
    // Ids start at 1 and are not reused in the process, so restore() can tell a state of this
    // session from that of another, even one already destroyed.
    id_ = ++sessions;
    board_->trace().enabled = false;  // a long test makes millions of accesses
    board_->set_host_time_limit(600);
    for (int i = 0; i < 2; ++i) serials_.push_back(std::make_unique<Serial>());
    // The listeners capture `this`, which holds because a Session can be neither copied nor moved.
    board_->add_uart_listener([this](int n, uint8_t byte) {
        if (n < 1 || n > 2) return;
        Serial& s = *serials_[size_t(n - 1)];
        s.put(char(byte));
        // UART2 is left out because its waits use the board's own console search. Once there is a
        // hit it is kept: bytes that arrive before the board stops must not replace it.
        if (n == 1 && s.wait && !s.hit) {
            // Limits the cost per byte: with 10000 bytes received, the search starts at position
            // 5904, or at the last match if that is later.
            uint64_t len = s.length();
            if (s.search(len > kSearchWindow ? len - kSearchWindow : 0)) board_->stop_soon();
        }
        // Compares each fail text with the end of the output, so it is found on the byte that
        // completes it. Each UART is checked against its own text, and the first fail text seen is
        // the one reported.
        if (fail_seen_.empty())
            for (const auto& t : fail_texts_)
                if (s.text.size() >= t.size() && s.text.compare(s.text.size() - t.size(), t.size(), t) == 0) {
                    fail_seen_ = t;
                    board_->stop_soon();
                }
    });
    board_->add_pin_listener([this](const PinEvent& e) {
        PinWait& w = pin_wait_;
        // `reached` latches: a pulse counts even if the pin has changed back by the time the board
        // stops.
        if (w.active && !w.reached && e.port == w.pin.port && e.pin == w.pin.pin && e.level == w.high) {
            w.reached = true;
            board_->stop_soon();
        }
    });
}

Session::~Session() = default;

// ---- Images ----------------------------------------------------------------

void Session::load(const std::string& path) {
    uint64_t size = 0;
    int fd = open_regular_file(path, ElfImage::kMaxFileSize, size);
    char magic[4] = {};
    ssize_t n = ::pread(fd, magic, sizeof magic, 0);
    ::close(fd);
    // A file shorter than four bytes also goes to load_eflash(), which rejects it by its size.
    if (n == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0) load_elf(path);
    else load_eflash(path);
}

void Session::load_elf(const std::string& path) {
    auto image = std::make_unique<ElfImage>(path);
    // The board takes the image first; if that throws, image_ still holds the previous one and its
    // symbols.
    board_->load(*image);
    image_ = std::move(image);
}

void Session::start_measure() {
    if (!image_) throw SimError("measure: no ELF image loaded (its symbols name the functions)");
    // Destroys the old measurement before making the new one, so that two never observe the board
    // at once.
    measure_.reset();
    measure_ = std::make_unique<Measurement>(*board_, *image_);
}

void Session::expect_budget(const Budget& budget) {
    std::vector<FunctionCost> costs;
    // A stack budget needs no measure step: it is checked against main_stack_used(), and the costs
    // stay empty.
    if (budget.kind != Budget::StackBytes) {
        if (!measure_) throw SimError("expect-cycles: no measure step before it");
        costs = measure_->functions();
    }
    auto failed = check_budgets({budget}, costs, main_stack_used(*board_));
    if (!failed.empty()) fail(failed.front());
}

void Session::load_eflash(const std::string& path) {
    uint64_t size = 0;
    int fd = open_regular_file(path, kEflashSize, size);
    std::vector<uint8_t> bytes(kEflashSize);
    size_t at = 0;
    int err = 0;
    // Reads the whole file into a buffer before the board's eflash is touched, so a failed read
    // leaves the eflash as it was. A wrong size skips the loop, and the errors are thrown only
    // after the file is closed.
    while (size == kEflashSize && at < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + at, bytes.size() - at, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Zero here means the file ended early, which is reported as a changed size and not as
            // a read error.
            err = n < 0 ? errno : 0;
            break;
        }
        at += size_t(n);
    }
    ::close(fd);
    if (size != kEflashSize)
        throw FileError(path, "not an ELF image nor an eflash image of " + std::to_string(kEflashSize) + " bytes (" +
                                  std::to_string(size) + " bytes)");
    if (at != bytes.size()) {
        if (err) throw FileError(path, "cannot read", err);
        throw FileError(path, "changed size while being read");
    }
    std::copy(bytes.begin(), bytes.end(), board_->eflash().begin());
    board_->eflash_changed(kEflashBase, kEflashSize);
}

Symbol Session::symbol(const std::string& name) const {
    if (!image_) throw SimError("symbol " + name + ": no ELF image loaded");
    auto s = image_->find(name);
    if (!s) throw SimError("no symbol " + name + " in " + image_->path());
    // Bit 0 of a function's value marks Thumb code and is not part of its address: 0x101 becomes
    // 0x100. A data symbol keeps its value, since it may lie at an odd address.
    return {s->value & (s->function ? ~1u : ~0u), s->size, s->function};
}

void Session::reset() {
    board_->reset();
    // Without this, run_until() would keep returning the old ending and never run the board. A
    // fail text already seen is not forgotten here.
    ending_.reset();
}

// ---- Running ---------------------------------------------------------------

Session::Stop Session::run_until(double until) {
    // A fault throws in the run that meets it; Faulted is what later calls return.
    if (ending_) return ending_->exited ? Stop::Exited : Stop::Faulted;
    // Written as a negation so that a NaN deadline also returns at once.
    if (!(until > board_->seconds())) return Stop::Reached;
    board_->set_time_limit(until);
    RunResult r;
    try {
        r = board_->run();
    } catch (...) {
        // The limit belongs to this run alone, so it is taken off on the failing path too.
        board_->set_time_limit(0);
        throw;
    }
    board_->set_time_limit(0);
    // Checked first, so an interrupt wins over whatever else stopped the board. The exchange
    // clears the flag, which lets the next run go on normally.
    if (interrupted_.exchange(false)) throw Interrupted("interrupted at " + seconds_text(board_->seconds()));
    // Comes before the stop reason is looked at, so a fail text fails the step even when the
    // awaited text appeared in the same run.
    check_fail_text();
    console_hit_ = r.reason == StopReason::ConsoleText;
    switch (r.reason) {
        case StopReason::TimeLimit: return Stop::Reached;
        case StopReason::StopRequested:
        // Wanted means only that something asked for a stop; the caller checks its own condition
        // and runs again if it isn't met.
        case StopReason::ConsoleText: return Stop::Wanted;
        case StopReason::Exit:
            ending_ = Ending{true, int(r.status), ""};
            return Stop::Exited;
        // No ending is recorded: the limit says nothing about the firmware.
        case StopReason::HostTimeLimit: throw SimError(r.message);
        default:
            // Recorded before fail() throws, so that expect_exit() can tell a fault from a fail
            // text.
            ending_ = Ending{false, 0, r.message.empty() ? "the core stopped" : r.message};
            fail(describe_ending(*ending_));
    }
}

std::string Session::describe_ending(const Ending& e) {
    if (e.exited) return "the firmware exited with status " + std::to_string(e.status);
    return "the firmware stopped: " + e.message;
}

void Session::fail(const std::string& what, int uart) const {
    throw StepFailed(what, board_->seconds(), uart == 1 ? tail_of(serial_of(1).text, kTailLines) : console_tail());
}

void Session::check_fail_text() {
    // fail_seen_ stays set, so later runs fail as well until restore() brings back a state from
    // before it.
    if (fail_seen_.empty()) return;
    std::string t = fail_seen_;
    fail("the output showed the fail text '" + t + "'");
}

void Session::run_for(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) throw SimError("run for " + std::to_string(seconds) + " s: not a time");
    // The deadline is fixed once, so a stop on the way doesn't lengthen the run. An exit ends the
    // loop early.
    double until = board_->seconds() + seconds;
    while (run_until(until) == Stop::Wanted) {
    }
}

Session::Serial& Session::serial_of(int uart) {
    if (uart != 1 && uart != 2) throw SimError("no UART" + std::to_string(uart) + " (UART1 or UART2)");
    return *serials_[size_t(uart - 1)];
}
const Session::Serial& Session::serial_of(int uart) const { return const_cast<Session*>(this)->serial_of(uart); }

SerialMatch Session::wait_console(const std::regex& re, const std::string& what, double timeout) {
    double until = board_->seconds() + timeout;
    SerialMatch m;
    // Text already printed first: the board's search looks at new text.
    const std::string& c = board_->console();
    uint64_t dropped = board_->console_length() - c.size();
    // Index in the kept console text of the first unmatched byte. With 5000 bytes printed and 4000
    // kept, dropped is 1000, and a last match ending at 1500 gives 500.
    size_t local = console_matched_ > dropped ? size_t(console_matched_ - dropped) : 0;
    std::smatch found;
    if (local <= c.size() && std::regex_search(c.cbegin() + std::ptrdiff_t(local), c.cend(), found, re)) {
        for (const auto& g : found) {
            m.groups.push_back(g.str());
            m.matched.push_back(g.matched);
        }
        console_matched_ = dropped + uint64_t(found[0].second - c.cbegin());
        m.seconds = board_->seconds();
        return m;
    }
    board_->stop_on_console_match(re, console_matched_);
    // Takes the search off the board however the wait ends, by return or by exception.
    struct Done {
        Board& b;
        ~Done() { b.clear_console_match(); }
    } done{*board_};
    Stop stop = Stop::Wanted;
    // run_until() leaves this flag alone when it returns without running the board, so it must
    // start out false.
    console_hit_ = false;
    while (!console_hit_ && (stop = run_until(until)) == Stop::Wanted) {
    }
    if (!console_hit_)
        fail("UART2: " + what + " " +
             (stop == Stop::Reached ? "not seen within " + span_text(timeout)
                                    : "not seen before " + describe_ending(*ending_)));
    console_hit_ = false;
    // The board keeps the groups as text; which took part is what a search of
    // the match alone tells again.
    const auto& g = board_->console_match();
    for (const auto& text : g) {
        m.groups.push_back(text);
        m.matched.push_back(true);
    }
    std::smatch again;
    // For (a)|(b) on "b" the texts are "b", "" and "b"; the second search marks group 1 as not
    // taking part, which its empty text alone doesn't tell.
    if (!g.empty() && std::regex_search(g[0], again, re))
        for (size_t i = 0; i < again.size() && i < m.matched.size(); ++i) m.matched[i] = again[i].matched;
    // Read before `done` clears the search on return.
    console_matched_ = board_->console_match_end();
    m.seconds = board_->seconds();
    return m;
}

SerialMatch Session::wait_serial(const std::regex& re, const std::string& what, double timeout, int uart) {
    // Also rejects a bad UART number before anything runs.
    Serial& s = serial_of(uart);
    if (uart == 2) return wait_console(re, what, timeout);
    double until = board_->seconds() + timeout;
    s.wait = &re;
    // `wait` points at the caller's regex, so it must be cleared even when run_until() throws; a
    // listener would otherwise use it after it is gone.
    struct Done {
        Serial& s;
        ~Done() {
            s.wait = nullptr;
            s.hit.reset();
        }
    } done{s};
    // Looks through all the unmatched output once, since the listener searches only when a new
    // byte arrives. A hit here returns without running the board.
    s.search(s.matched);
    Stop stop = Stop::Wanted;
    while (!s.hit && (stop = run_until(until)) == Stop::Wanted) {
    }
    if (!s.hit) {
        std::string why = stop == Stop::Reached ? "not seen within " + span_text(timeout)
                                                : "not seen before " + describe_ending(*ending_);
        fail("UART" + std::to_string(uart) + ": " + what + " " + why, uart);
    }
    SerialMatch m = std::move(*s.hit);
    m.seconds = board_->seconds();
    // Moved only on success: after a timeout the same output is still there for the next wait.
    s.matched = s.hit_end;
    s.hit.reset();
    return m;
}

void Session::write_serial(std::string_view bytes, int uart) {
    // Called for its check alone: it throws for a UART other than 1 or 2.
    serial_of(uart);
    board_->uart_input(uart, bytes);
}

void Session::press() { press_button(*board_); }
void Session::release() { release_button(*board_); }

void Session::set_pin(const PinId& pin, bool high) { gpio_port(*board_, pin.port).drive(pin.pin, high); }
void Session::release_pin(const PinId& pin) { gpio_port(*board_, pin.port).release(pin.pin); }
bool Session::pin_level(const PinId& pin) const { return gpio_port(*board_, pin.port).level(pin.pin); }

void Session::expect_pin(const PinId& pin, bool high) {
    if (pin_level(pin) != high)
        fail(pin_name(pin) + " is " + (high ? "low" : "high") + ", expected " + (high ? "high" : "low"));
}

void Session::wait_pin(const PinId& pin, bool high, double timeout) {
    double until = board_->seconds() + timeout;
    // Armed before the run so that no change is missed; if the pin is already at the level,
    // `reached` starts true and no virtual time passes.
    pin_wait_ = {true, pin, high, pin_level(pin) == high};
    struct Done {
        PinWait& w;
        ~Done() { w.active = false; }
    } done{pin_wait_};
    Stop stop = Stop::Wanted;
    while (!pin_wait_.reached && (stop = run_until(until)) == Stop::Wanted) {
    }
    if (!pin_wait_.reached)
        fail(pin_name(pin) + " not " + (high ? "high" : "low") + " " +
             (stop == Stop::Reached ? "within " + span_text(timeout) : "before " + describe_ending(*ending_)));
}

void Session::expect_eflash(uint32_t addr, std::string_view bytes, const std::string& what) {
    if (!in_eflash(addr, bytes.size())) throw SimError(what + ": not inside the eflash");
    auto flash = board_->eflash().subspan(addr, bytes.size());
    // The cast matters where char is signed: the byte 0xFF would be -1 there and never equal 255.
    auto diff = std::mismatch(flash.begin(), flash.end(), bytes.begin(), [](uint8_t a, char b) { return a == uint8_t(b); });
    if (diff.first == flash.end()) return;
    char buf[96];
    size_t at = size_t(diff.first - flash.begin());
    std::snprintf(buf, sizeof buf, "byte at 0x%08X is 0x%02X, expected 0x%02X", unsigned(addr + at), unsigned(*diff.first),
                  unsigned(uint8_t(*diff.second)));
    fail(what + ": " + buf);
}

void Session::expect_exit(int status, double timeout) {
    double until = board_->seconds() + timeout;
    Stop stop;
    try {
        while ((stop = run_until(until)) == Stop::Wanted) {
        }
    } catch (const StepFailed&) {
        // run_until() throws for a fault as well as for a fail text, but only a fault leaves an
        // ending. It is caught here so that the failure can name the expected status.
        if (!ending_) throw;  // a fail text
        stop = Stop::Faulted;
    }
    // Must come before the checks below, since after a timeout ending_ is empty.
    if (stop == Stop::Reached) fail("no exit within " + span_text(timeout));
    if (!ending_->exited) fail("expected an exit with status " + std::to_string(status) + ", " + describe_ending(*ending_));
    if (ending_->status != status)
        fail("expected an exit with status " + std::to_string(status) + ", got " + std::to_string(ending_->status));
}

void Session::add_fail_text(std::string text) {
    // An empty text would match after every byte, and fail_seen_ uses the empty string for "none
    // seen".
    if (text.empty()) throw SimError("an empty fail text");
    fail_texts_.push_back(std::move(text));
}

std::string Session::serial(int uart) const { return serial_of(uart).text; }

std::string Session::unmatched(int uart) const {
    const Serial& s = serial_of(uart);
    if (uart == 2) {
        const std::string& c = board_->console();
        uint64_t dropped = board_->console_length() - c.size();
        // The position is limited to the text's size because substr() throws when it starts past
        // the end.
        return c.substr(console_matched_ > dropped ? std::min<size_t>(c.size(), console_matched_ - dropped) : 0);
    }
    return std::string(s.at(s.matched), s.text.cend());
}

std::string Session::console_tail(size_t lines) const { return tail_of(board_->console(), lines); }

// Splits at most the last 64 KiB, so a failure costs little however long the log is; the first
// line of that part may be cut.
std::string Session::tail_of(const std::string& c, size_t lines) {
    // Lines as a terminal log shows them: CR LF, LF and a lone CR each end one.
    size_t from = c.size() > 64 * 1024 ? c.size() - 64 * 1024 : 0;
    std::vector<std::string> all(1);
    for (size_t i = from; i < c.size(); ++i) {
        // isprint() is undefined for negative values, which a plain char above 0x7F can have.
        auto ch = static_cast<unsigned char>(c[i]);
        // Skips the CR of a CR LF pair and lets the LF end the line, so "a\r\nb\rc" gives three
        // lines and no empty one.
        if (ch == '\r' && i + 1 < c.size() && c[i + 1] == '\n') continue;
        if (ch == '\r' || ch == '\n') all.emplace_back();
        else all.back() += std::isprint(ch) || ch == '\t' ? char(ch) : '?';
    }
    while (!all.empty() && all.back().empty()) all.pop_back();
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i)
        out += (out.empty() ? "  | " : "\n  | ") + all[i];
    return out;
}

// ---- Registers -------------------------------------------------------------

namespace {

int register_number(const std::string& name) {
    if (std::optional<int> id = core_register(name)) return *id;
    throw SimError("no register '" + name + "' (r0..r12, sp, lr, pc, xpsr, msp, psp, primask, basepri, faultmask, control)");
}

}  // namespace

uint32_t Session::reg(const std::string& name) const { return board_->reg(register_number(name)); }
void Session::set_reg(const std::string& name, uint32_t value) { board_->set_reg(register_number(name), value); }

const std::vector<std::string>& Session::register_names() {
    // Built on the first call and shared by all sessions, so the returned reference stays valid.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& r : core_register_names()) v.push_back(r.name);
        return v;
    }();
    return names;
}

// ---- State -----------------------------------------------------------------

std::shared_ptr<const Session::State> Session::save() const {
    // Takes what later verbs depend on, but not the loaded ELF image, the measurement or the list
    // of fail texts; those stay as they are across a restore().
    auto s = std::make_shared<State>();
    s->owner = id_;
    s->board = board_->save();
    for (const auto& x : serials_) s->serials.push_back({x->text, x->dropped, x->matched});
    s->ending = ending_;
    s->fail_seen = fail_seen_;
    s->console_matched = console_matched_;
    return s;
}

void Session::restore(const State& s) {
    if (s.owner != id_) throw SimError("restore: the state was saved on another board");
    // Goes first: if it throws, the session's own positions and ending are unchanged.
    board_->restore(s.board);
    for (size_t i = 0; i < serials_.size(); ++i) {
        serials_[i]->text = s.serials[i].text;
        serials_[i]->dropped = s.serials[i].dropped;
        serials_[i]->matched = s.serials[i].matched;
    }
    ending_ = s.ending;
    // Going back to a state from before a fail text also forgets that text, so the session can run
    // again.
    fail_seen_ = s.fail_seen;
    console_matched_ = s.console_matched;
}

}  // namespace trelvan::sim::scenario
