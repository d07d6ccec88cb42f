// trelvan_sim._board: the scenario session (the board and its verbs) for
// Python. The package's __init__.py builds the user-facing Board on it.
//
// Runs release the GIL: the board calls no Python while it runs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <regex>

#include "scenario/session.h"
#include "scenario/steps.h"
#include "trelvan/sim/host_file.h"

namespace py = pybind11;
using namespace trelvan::sim;
using namespace trelvan::sim::scenario;

namespace {

using Release = py::call_guard<py::gil_scoped_release>;

// Ctrl-C during a run: Python's own handler runs only once the run returns,
// so while the board runs (from the main thread, with Python's handler in
// place) SIGINT interrupts the session instead, which ends in
// KeyboardInterrupt at an instruction boundary.
class SigintInterrupts {
public:
    // Takes over SIGINT only when both tests below pass; otherwise the object does nothing, and
    // its destructor leaves the signal handling as it found it. It imports Python modules, so the
    // caller must hold the GIL here.
    explicit SigintInterrupts(Session& s) {
        py::object threading = py::module_::import("threading");
        py::object handler = py::module_::import("signal").attr("getsignal")(SIGINT);
        // A run on a worker thread leaves SIGINT alone. Only the main thread gets past this point,
        // and it makes one run at a time, so a single static target is enough.
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")())) return;
        // A handler the script installed itself, or an ignored SIGINT, stays in force during the
        // run.
        if (!handler.is(py::module_::import("signal").attr("default_int_handler"))) return;
        // Set before the handler goes in, so that a signal arriving right after sigaction already
        // finds its session.
        target_.store(&s);
        struct sigaction sa {};
        sa.sa_handler = [](int) {
            if (Session* t = target_.load()) t->interrupt();
        };
        sigemptyset(&sa.sa_mask);
        // If sigaction fails, installed_ stays false and the destructor does not put back an old_
        // that was never filled in.
        installed_ = sigaction(SIGINT, &sa, &old_) == 0;
    }
    ~SigintInterrupts() {
        // Python's handler returns before the target is cleared. The other way round, a Ctrl-C
        // between the two steps would reach our handler with a null target and be lost.
        if (installed_) sigaction(SIGINT, &old_, nullptr);
        target_.store(nullptr);
    }
    SigintInterrupts(const SigintInterrupts&) = delete;
    SigintInterrupts& operator=(const SigintInterrupts&) = delete;

private:
    // Static because a signal handler is a plain function and can carry no object; atomic because
    // the handler may read it at any moment.
    static inline std::atomic<Session*> target_{nullptr};
    struct sigaction old_ {};
    bool installed_ = false;
};

// Runs `verb` on the session with the GIL released and Ctrl-C interrupting it.
template <class F>
auto running(Session& s, F&& verb) {
    // The order of these two locals matters. The SIGINT guard is built while the GIL is still
    // held, since it calls Python, and the GIL is then released. On return or on an exception they
    // unwind in reverse, so the GIL is held again before the exception translator runs. The verb
    // itself must not touch a Python object.
    SigintInterrupts sigint(s);
    py::gil_scoped_release unlocked;
    return verb();
}

// The explicit length keeps NUL bytes, and bytes rather than str means that serial output need not
// be valid UTF-8.
py::bytes to_bytes(std::string_view s) { return py::bytes(s.data(), s.size()); }

std::string bytes_of(const py::bytes& b) { return std::string(b); }

// A Python value as the YAML node a scenario file would hold.
YAML::Node to_yaml(const py::handle& v) {
    if (v.is_none()) return YAML::Node(YAML::NodeType::Null);
    // Must come before the int test: Python's bool is a subclass of int, so True would otherwise
    // become "True" instead of "true".
    if (py::isinstance<py::bool_>(v)) return YAML::Node(v.cast<bool>() ? "true" : "false");
    // Goes through the decimal text, so an int too large for any C++ type still converts here; the
    // range is left to whoever reads the node.
    if (py::isinstance<py::int_>(v)) return YAML::Node(py::str(v).cast<std::string>());
    // repr gives the shortest text that reads back as the same double, for example 0.1 as "0.1".
    if (py::isinstance<py::float_>(v)) return YAML::Node(py::repr(v).cast<std::string>());
    if (py::isinstance<py::str>(v)) return YAML::Node(v.cast<std::string>());
    if (py::isinstance<py::bytes>(v)) {
        // Bytes become a list of decimal numbers: b"\x01\xff" gives [1, 255]. The loop variable is
        // unsigned so that 0xff does not come out as -1.
        YAML::Node seq(YAML::NodeType::Sequence);
        for (unsigned char c : v.cast<std::string>()) seq.push_back(std::to_string(c));
        return seq;
    }
    if (py::isinstance<py::dict>(v)) {
        YAML::Node map(YAML::NodeType::Map);
        // Keys are turned into text whatever their type, so the keys 1 and "1" of one dict land on
        // the same entry.
        for (auto kv : v.cast<py::dict>()) map[py::str(kv.first).cast<std::string>()] = to_yaml(kv.second);
        return map;
    }
    if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
        YAML::Node seq(YAML::NodeType::Sequence);
        for (auto item : v) seq.push_back(to_yaml(item));
        return seq;
    }
    throw py::type_error("step argument of type " + py::str(v.get_type()).cast<std::string>() +
                         ": give str, int, float, bool, bytes, list or dict");
}

// Turns std::regex_error into SimError, so that Python sees the module's Error, with the pattern
// in the message.
std::regex compile(const std::string& pattern) {
    try {
        return std::regex(pattern);
    } catch (const std::regex_error& e) {
        throw SimError("bad regex '" + pattern + "': " + e.what());
    }
}

}  // namespace

PYBIND11_MODULE(_board, m) {
    m.doc() = "The virtual TRELVAN board (see the trelvan_sim package)";

    // Both exception types are static because the translator below is a lambda without captures
    // and could not reach ordinary locals.
    static py::exception<SimError> error(m, "Error", PyExc_RuntimeError);
    // Derives from AssertionError, so test frameworks count a failed step as a failed assertion
    // rather than as an error in the script.
    static py::exception<StepFailed> failed(m, "StepFailed", PyExc_AssertionError);
    // Called for C++ exceptions that leave a binding. The specific types are caught ahead of
    // SimError so that they keep their own Python type, and whatever none of the clauses catches
    // goes on to pybind11's other translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Interrupted& e) {
            PyErr_SetString(PyExc_KeyboardInterrupt, e.what());
        } catch (const StepFailed& e) {
            // Builds the exception instance by hand, since the plain call used for SimError sets
            // only a message and leaves no object to hang reason, seconds and tail on.
            py::object exc = py::reinterpret_borrow<py::object>(failed.ptr())(e.what());
            exc.attr("reason") = e.reason();
            exc.attr("seconds") = e.seconds();
            exc.attr("tail") = e.tail();
            PyErr_SetObject(failed.ptr(), exc.ptr());
        } catch (const SimError& e) {
            error(e.what());
        }
    });

    m.attr("__version__") = TRELVAN_PY_VERSION;
    m.attr("EFLASH_BASE") = kEflashBase;
    m.attr("EFLASH_SIZE") = kEflashSize;
    m.attr("SRAM_BASE") = kSramBase;
    m.attr("SRAM_SIZE") = kSramSize;
    m.attr("DEFAULT_TIMEOUT") = Session::kDefaultTimeout;
    m.attr("REGISTERS") = Session::register_names();
    m.def("step_kinds", [] {
        std::vector<std::string> names;
        for (const auto& k : step_kinds()) names.push_back(k.name);
        return names;
    });

    // Opaque to Python: it has no constructor or methods here. A script gets one from save and can
    // only hand it back to restore; the shared_ptr holder keeps it alive as long as either side
    // refers to it.
    py::class_<Session::State, std::shared_ptr<Session::State>>(m, "State");

    // Three kinds of binding follow. The loads release the GIL through Release, the verbs that run
    // the board go through running and so also answer Ctrl-C, and the rest are called with the GIL
    // held. A new verb that runs the board belongs in running, or other Python threads stall and
    // Ctrl-C waits for its end.
    py::class_<Session>(m, "Session")
        .def(py::init([](uint64_t seed, bool strict_eflash) {
                 BoardConfig c;
                 c.seed = seed;
                 c.strict_eflash = strict_eflash;
                 return std::make_unique<Session>(c);
             }),
             py::arg("seed"), py::arg("strict_eflash"))
        .def("load", &Session::load, Release())
        .def("load_elf", &Session::load_elf, Release())
        .def("load_eflash", &Session::load_eflash, Release())
        .def("reset", &Session::reset)
        .def("has_image", [](const Session& s) { return s.image() != nullptr; })
        .def("symbol",
             [](const Session& s, const std::string& name) {
                 // The value is passed on as the session gives it, whereas symbols clears bit 0 of
                 // functions, the Thumb bit: 0x101 is listed there as 0x100.
                 Symbol sym = s.symbol(name);
                 return py::make_tuple(sym.value, sym.size, sym.function);
             })
        .def("symbols",
             [](const Session& s) {
                 py::dict d;
                 // Without an image the result is an empty dict, not an error.
                 if (!s.image()) return d;
                 for (const auto& [name, sym] : s.image()->symbols())
                     d[py::str(name)] = py::make_tuple(sym.value & (sym.function ? ~1u : ~0u), sym.size, sym.function);
                 return d;
             })
        .def("run_for", [](Session& s, double seconds) { running(s, [&] { s.run_for(seconds); }); })
        .def(
            "wait_serial",
            [](Session& s, const py::bytes& pattern_bytes, bool literal, double timeout, int uart) {
                std::string pattern = bytes_of(pattern_bytes);
                // How the pattern is named in messages: 'ok' for literal text, /ok/ for a regex.
                std::string what = literal ? "'" + pattern + "'" : "/" + pattern + "/";
                // Compiled before the run starts, so a bad pattern raises at once and the board
                // does not advance.
                std::regex re = compile(literal ? literal_regex(pattern) : pattern);
                SerialMatch match = running(s, [&] { return s.wait_serial(re, what, timeout, uart); });
                // Built after running has returned, when the GIL is held again. A group that took
                // no part in the match becomes None, which keeps it apart from one that matched
                // empty text: when (a)|(b) matches "b", the first group is None and the second
                // b"b".
                py::list groups;
                for (size_t i = 0; i < match.groups.size(); ++i)
                    groups.append(match.matched[i] ? py::object(to_bytes(match.groups[i])) : py::none());
                return py::make_tuple(groups, match.seconds);
            },
            py::arg("pattern"), py::arg("literal"), py::arg("timeout"), py::arg("uart"))
        .def(
            "write_serial", [](Session& s, const py::bytes& data, int uart) { s.write_serial(bytes_of(data), uart); },
            py::arg("data"), py::arg("uart"))
        .def("press", &Session::press)
        .def("release", &Session::release)
        .def("set_pin", [](Session& s, const std::string& pin, bool high) { s.set_pin(pin_by_name(pin), high); })
        .def("release_pin", [](Session& s, const std::string& pin) { s.release_pin(pin_by_name(pin)); })
        .def("pin_level", [](const Session& s, const std::string& pin) { return s.pin_level(pin_by_name(pin)); })
        .def_static("pin_name", [](const std::string& pin) { return pin_label(pin_by_name(pin)); })
        .def("expect_pin", [](Session& s, const std::string& pin, bool high) { s.expect_pin(pin_by_name(pin), high); })
        .def("wait_pin",
             [](Session& s, const std::string& pin, bool high, double timeout) {
                 PinId p = pin_by_name(pin);
                 running(s, [&] { s.wait_pin(p, high, timeout); });
             })
        .def("expect_eflash",
             [](Session& s, uint32_t addr, const py::bytes& data, const std::string& what) {
                 s.expect_eflash(addr, bytes_of(data), what);
             })
        .def("expect_exit",
             [](Session& s, int status, double timeout) { running(s, [&] { s.expect_exit(status, timeout); }); })
        .def("add_fail_text", &Session::add_fail_text)
        .def("ending",
             [](const Session& s) -> py::object {
                 // None until the session has an ending, so a script can poll this between runs.
                 if (!s.ending()) return py::none();
                 const Ending& e = *s.ending();
                 return py::make_tuple(e.exited, e.status, e.message);
             })
        .def("serial", [](const Session& s, int uart) { return to_bytes(s.serial(uart)); })
        .def("unmatched", [](const Session& s, int uart) { return to_bytes(s.unmatched(uart)); })
        .def("console", [](Session& s) { return to_bytes(s.board().console()); })
        .def("console_tail", [](const Session& s, size_t lines) { return s.console_tail(lines); })
        .def("step",
             [](Session& s, const std::string& kind, const py::object& args, double timeout) {
                 // Wraps the call as the one-entry map a scenario file would hold, {kind: args},
                 // so both go through the same parser.
                 YAML::Node node(YAML::NodeType::Map);
                 node[kind] = to_yaml(args);
                 StepDefaults defaults;
                 defaults.timeout = timeout;
                 // Declared outside the try so that only parsing is covered by the catch; errors
                 // from running the step reach Python through the translator unchanged.
                 Step step;
                 try {
                     step = parse_step("step", node, defaults);
                 } catch (const ScenarioError& e) {
                     // "step:0: kind: what" -> "kind: what"
                     std::string what = e.what();
                     // The first colon followed by a space ends the position prefix; the one
                     // inside "step:0" has no space after it. "step:0: press: what" is thus cut to
                     // "press: what", and a message without such a colon stays whole.
                     auto colon = what.find(": ");
                     throw SimError(colon == std::string::npos ? what : what.substr(colon + 2));
                 }
                 running(s, [&] { step.run(s); });
             })
        // Memory, registers, time.
        .def("read_mem",
             [](const Session& s, uint32_t addr, size_t len) {
                 // Checked before the buffer is allocated, so a mistaken length fails with a
                 // message instead of a huge allocation. A length equal to both memories together
                 // still passes.
                 if (len > kEflashSize + kSramSize) throw SimError("read of " + std::to_string(len) + " bytes: too many");
                 std::string buf(len, '\0');
                 s.board().read_mem(addr, buf.data(), len);
                 return to_bytes(buf);
             })
        .def("write_mem",
             [](Session& s, uint32_t addr, const py::bytes& data) {
                 std::string b = bytes_of(data);
                 // Only a range that in_eflash accepts is written straight into the array; all
                 // else goes through the board's write_mem. The address serves directly as the
                 // index, which relies on the eflash starting at address 0.
                 if (in_eflash(addr, b.size())) {
                     std::copy(b.begin(), b.end(), s.board().eflash().begin() + addr);
                     // Must follow the copy. The block cache compares stored bytes only for blocks
                     // that reach past the end of the eflash, so a lookup alone would not notice
                     // that code in the eflash has changed.
                     s.board().eflash_changed(addr, uint32_t(b.size()));
                 } else {
                     s.board().write_mem(addr, b.data(), b.size());
                 }
             })
        .def("reg", &Session::reg)
        .def("set_reg", &Session::set_reg)
        .def("pc", [](const Session& s) { return s.board().pc(); })
        .def("instructions", [](const Session& s) { return s.board().instructions(); })
        .def("cycles", [](const Session& s) { return s.board().cycles(); })
        .def("seconds", [](const Session& s) { return s.board().seconds(); })
        .def("stack_low_water",
             [](const Session& s) {
                 const StackFigures& f = s.board().stack_low_water();
                 // UINT32_MAX stands for a stack pointer with no low mark, and Python gets None
                 // instead of a misleading address.
                 auto low = [](uint32_t v) { return v == UINT32_MAX ? py::object(py::none()) : py::int_(v); };
                 return py::make_tuple(low(f.msp_low), low(f.psp_low));
             })
        .def("core_clock_hz", [](const Session& s) { return s.board().core_clock_hz(); })
        .def("eflash", [](Session& s) {
            // Python gets a copy, so later writes by the guest do not show in it, and changing the
            // eflash takes write_mem.
            auto e = s.board().eflash();
            return py::bytes(reinterpret_cast<const char*>(e.data()), e.size());
        })
        .def("save_eflash",
             [](Session& s, const std::string& path) {
                 // As `run --eflash` saves: locked, replaced atomically.
                 EflashFile file(path);
                 file.save(s.board());
             })
        .def("save", [](const Session& s) { return std::const_pointer_cast<Session::State>(s.save()); })
        .def("restore", [](Session& s, const std::shared_ptr<Session::State>& st) { s.restore(*st); });
}
