/*
 * Loads a YAML scenario, runs its steps against a simulated board and reports the outcome as JUnit
 * XML. load_scenario checks the top-level map and hands each step to parse_step; run_scenario
 * calls the steps in order and turns what they throw into one StepResult each. write_junit pairs
 * steps and results by index, so it needs the result of a run of that same scenario. Loading and
 * writing report trouble by exception, while a failing step is recorded in the result.
 */
#include "scenario/scenario.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "trelvan/sim/host_file.h"

namespace trelvan::sim::scenario {

namespace {

constexpr uint64_t kMaxScenarioSize = 4u << 20;

// Reads the size found at opening, in as many pread calls as it takes. End of file before that
// size means the file shrank meanwhile, and is an error rather than a short text.
std::string read_text(const std::string& path) {
    uint64_t size = 0;
    int fd = open_regular_file(path, kMaxScenarioSize, size);
    std::string text(size, '\0');
    size_t at = 0;
    while (at < text.size()) {
        ssize_t n = ::pread(fd, text.data() + at, text.size() - at, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before close, which may overwrite errno. 0 stands for an early end of file.
            int err = n < 0 ? errno : 0;
            ::close(fd);
            if (err) throw FileError(path, "cannot read", err);
            throw FileError(path, "changed size while being read");
        }
        at += size_t(n);
    }
    ::close(fd);
    return text;
}

// "a/b.yaml" gives "a", "b.yaml" gives "." and "/b.yaml" gives "/".
std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Only the last extension goes: "t/boot.uart.yaml" gives "boot.uart". A name whose only dot comes
// first, such as ".yaml", stays whole.
std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// yaml-cpp counts lines from 0, messages from 1.
int line_of(const YAML::Node& n) { return n.Mark().line + 1; }

std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        // Unsigned, because a UTF-8 byte in a signed char would be negative, compare below 0x20
        // and come out as '?'.
        auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            // A raw newline inside an attribute would be read back as a space.
            case '\n': out += "&#10;"; break;
            default:
                // XML 1.0 has no other control characters.
                out += (u < 0x20 && c != '\t') || u == 0x7F ? '?' : c;
        }
    }
    return out;
}

}  // namespace

Scenario load_scenario(const std::string& path) {
    std::string text = read_text(path);
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::ParserException& e) {
        throw ScenarioError(path + ":" + std::to_string(e.mark.line + 1) + ": " + e.msg);
    }
    if (!root.IsMap()) throw ScenarioError(path + ":1: a scenario is a map with a list of steps under 'steps'");
    Scenario sc;
    sc.file = path;
    sc.name = base_name(path);
    std::string dir = directory_of(path);
    // Relative paths count from the scenario's own directory, not the working directory: "fw.elf"
    // in "/t/a.yaml" becomes "/t/fw.elf".
    auto resolve = [&](const std::string& p) { return p.empty() || p[0] == '/' ? p : dir + "/" + p; };
    auto scalar = [&](const YAML::Node& key, const YAML::Node& v) {
        if (!v.IsScalar())
            throw ScenarioError(path + ":" + std::to_string(line_of(v)) + ": " + key.Scalar() + ": expected a string");
        return v.Scalar();
    };
    // Steps are kept aside and parsed after the loop, so a timeout written below them in the file
    // still reaches their defaults.
    YAML::Node steps;
    int steps_line = 0;  // 0: no steps key
    for (const auto& kv : root) {
        std::string key = kv.first.Scalar();
        const YAML::Node& v = kv.second;
        if (key == "name") sc.name = scalar(kv.first, v);
        else if (key == "image") sc.image = resolve(scalar(kv.first, v));
        else if (key == "eflash") sc.eflash = resolve(scalar(kv.first, v));
        else if (key == "timeout") {
            Args a(path, "timeout", v, "timeout", {}, line_of(v));
            sc.defaults.timeout = a.duration("timeout");
        } else if (key == "fail-text") {
            if (v.IsSequence())
                for (const auto& t : v) sc.fail_texts.push_back(scalar(kv.first, t));
            else sc.fail_texts.push_back(scalar(kv.first, v));
            // An empty string is found in every text, so it could not tell failing output from
            // good.
            for (const auto& t : sc.fail_texts)
                if (t.empty()) throw ScenarioError(path + ":" + std::to_string(line_of(v)) + ": fail-text: an empty text");
        } else if (key == "steps") {
            steps = v;
            steps_line = line_of(kv.first);
        }
        else
            throw ScenarioError(path + ":" + std::to_string(line_of(kv.first)) + ": unknown key '" + key +
                                "' (name, image, eflash, timeout, fail-text, steps)");
    }
    if (!steps_line) throw ScenarioError(path + ":1: no 'steps'");
    if (!steps.IsSequence() || steps.size() == 0)
        throw ScenarioError(path + ":" + std::to_string(steps_line) + ": steps: expected a list of steps");
    for (const auto& s : steps) sc.steps.push_back(parse_step(path, s, sc.defaults));
    return sc;
}

// Without keep_going the first failure ends the run. With it, a StepFailed lets later steps go on
// unless the firmware has ended or a fail text was printed.
ScenarioResult run_scenario(const Scenario& sc, Session& session, bool keep_going) {
    for (const auto& t : sc.fail_texts) session.add_fail_text(t);
    ScenarioResult result;
    result.steps.resize(sc.steps.size());
    bool stopped = false;
    for (size_t i = 0; i < sc.steps.size(); ++i) {
        StepResult& r = result.steps[i];
        // A skipped step keeps this equal start and end, so it reports zero time, and its outcome
        // stays at the default.
        r.start = r.end = session.board().seconds();
        if (stopped) {
            ++result.skipped;
            continue;
        }
        try {
            sc.steps[i].run(session);
            r.outcome = StepResult::Outcome::Passed;
            ++result.passed;
        } catch (const StepFailed& e) {
            r.outcome = StepResult::Outcome::Failed;
            // The stop test below searches this reason for the words "fail text", so rewording
            // that message would change when a run stops.
            r.message = e.reason();
            r.tail = e.tail();
            ++result.failed;
            // A firmware that has ended or printed a fail text gives nothing more to test.
            stopped = !keep_going || session.ending().has_value() || e.reason().find("fail text") != std::string::npos;
        } catch (const SimError& e) {
            r.outcome = StepResult::Outcome::Failed;
            r.message = e.what();
            ++result.failed;
            // An error of the simulator itself ends the run even with keep_going.
            stopped = true;
        }
        r.end = session.board().seconds();
    }
    result.seconds = session.board().seconds();
    return result;
}

// The XML is built in memory first, so the file is opened, and its old content cut off, only once
// the report is complete.
void write_junit(const std::string& path, const Scenario& sc, const ScenarioResult& result) {
    std::ostringstream x;
    auto secs = [](double s) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.6f", s);
        return std::string(buf);
    };
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x << "<testsuites>\n";
    x << "  <testsuite name=\"" << xml_escape(sc.name) << "\" tests=\"" << sc.steps.size() << "\" failures=\""
      << result.failed << "\" errors=\"0\" skipped=\"" << result.skipped << "\" time=\"" << secs(result.seconds)
      << "\">\n";
    for (size_t i = 0; i < sc.steps.size(); ++i) {
        const Step& st = sc.steps[i];
        const StepResult& r = result.steps[i];
        // The number from 1 keeps test names distinct when two steps have the same summary.
        x << "    <testcase classname=\"" << xml_escape(sc.name) << "\" name=\""
          << xml_escape(std::to_string(i + 1) + ": " + st.summary) << "\" file=\"" << xml_escape(sc.file)
          << "\" line=\"" << st.line << "\" time=\"" << secs(r.end - r.start) << "\"";
        if (r.outcome == StepResult::Outcome::Passed) {
            x << "/>\n";
            continue;
        }
        x << ">\n";
        if (r.outcome == StepResult::Outcome::Skipped) {
            x << "      <skipped message=\"an earlier step failed\"/>\n";
        } else {
            x << "      <failure message=\"" << xml_escape(r.message + " at " + secs(r.end) + " s") << "\">"
              << xml_escape(r.tail) << "</failure>\n";
        }
        x << "    </testcase>\n";
    }
    x << "  </testsuite>\n</testsuites>\n";
    std::string text = x.str();
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw FileError(path, "cannot write", errno);
    // fwrite may only fill the buffer; the flush brings out errors such as a full disk while they
    // can still be reported.
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    // Taken before fclose can change errno. A failure in fclose replaces it only when the write
    // had succeeded, so the first error is the one reported.
    int err = errno;
    if (std::fclose(f) != 0 && ok) ok = false, err = errno;
    if (!ok) throw FileError(path, "cannot write", err ? err : EIO);
}

}  // namespace trelvan::sim::scenario
