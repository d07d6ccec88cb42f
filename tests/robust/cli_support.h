// Running the trelvan-sim command line from a test: a scratch directory that
// is removed whatever the test's outcome, and a child process with a time
// bound, optional resource limits and captured output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace robust_test {

namespace fs = std::filesystem;

inline const std::string kSim = TRELVAN_SIM_EXE;
inline const std::string kFw = TRELVAN_FW_DIR;
inline const std::string kExample = kFw + "/Projects/TRELVAN_CoreBoard/Examples/EFLASH/EFLASH_Base/EFLASH_Base.elf";
inline const std::string kAlgo = kFw + "/FlashAlgo/TRELVAN_eFlash/TRELVAN_eFlash.elf";
inline std::string image(const std::string& name) { return kFw + "/tests/firmware/robust_test/robust_" + name + ".elf"; }

using Bytes = std::vector<uint8_t>;

inline Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (fs::temp_directory_path() / "robust-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& dir() const { return dir_; }
    std::string operator/(const std::string& name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

struct Outcome {
    bool exited = false;  // false: killed by a signal (or by the time bound)
    int status = -1;      // exit status, or the signal number
    bool timed_out = false;
    long max_rss_kb = 0;  // of the child
    std::string out, err;
    // Lines on standard error.
    size_t err_lines() const {
        size_t n = 0;
        for (char c : err) n += c == '\n';
        return n + (!err.empty() && err.back() != '\n');
    }
};

struct Spawn {
    explicit Spawn(std::vector<std::string> a, double timeout = 30) : args(std::move(a)), timeout_s(timeout) {}
    std::vector<std::string> args;  // after the program name
    double timeout_s;
    std::optional<rlim_t> file_size_limit;      // RLIMIT_FSIZE of the child
    std::optional<double> kill_after_s;         // SIGKILL at this time
    bool closed_stdout = false;                 // standard output: a pipe nobody reads
};

// Runs trelvan-sim; output goes through files in `scratch`.
inline Outcome run_sim(const Scratch& scratch, const Spawn& s) {
    std::string out_path = scratch / ".stdout", err_path = scratch / ".stderr";
    int pipefd[2] = {-1, -1};
    if (s.closed_stdout && pipe(pipefd) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = s.closed_stdout ? pipefd[1] : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (s.closed_stdout) close(pipefd[0]);
        dup2(out, 1);
        dup2(err, 2);
        if (s.file_size_limit) {
            rlimit r{*s.file_size_limit, *s.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &r);
            signal(SIGXFSZ, SIG_IGN);
        }
        std::vector<char*> argv{const_cast<char*>(kSim.c_str())};
        for (const auto& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kSim.c_str(), argv.data());
        _exit(127);
    }
    if (s.closed_stdout) {
        close(pipefd[0]);  // nobody reads: the child's writes fail with EPIPE
        close(pipefd[1]);
    }
    Outcome o;
    auto start = std::chrono::steady_clock::now();
    int wstatus = 0;
    rusage usage{};
    for (;;) {
        pid_t r = wait4(pid, &wstatus, WNOHANG, &usage);
        if (r == pid) break;
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if ((s.kill_after_s && t >= *s.kill_after_s) || t >= s.timeout_s) {
            o.timed_out = !(s.kill_after_s && t >= *s.kill_after_s);
            kill(pid, SIGKILL);
            wait4(pid, &wstatus, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    o.exited = WIFEXITED(wstatus);
    o.status = o.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    o.max_rss_kb = usage.ru_maxrss;
    auto text = [](const std::string& p) {
        Bytes b = read_file(p);
        return std::string(b.begin(), b.end());
    };
    o.out = s.closed_stdout ? "" : text(out_path);
    o.err = text(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return o;
}

inline Outcome run_sim(const Scratch& scratch, std::vector<std::string> args) {
    return run_sim(scratch, Spawn(std::move(args)));
}

// trelvan-sim talking over pipes (serve): requests written to its standard
// input, its answers read line by line; standard error goes to a file.
class Interactive {
public:
    Interactive(const Scratch& scratch, std::vector<std::string> args) : err_path_(scratch / ".stderr") {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err, 2);
            close(in[1]);
            close(out[0]);
            std::vector<char*> argv{const_cast<char*>(kSim.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kSim.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = fdopen(out[0], "r");
        signal(SIGPIPE, SIG_IGN);
    }
    ~Interactive() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (to_ >= 0) close(to_);
        if (from_) fclose(from_);
    }
    // Writes bytes; false once the other end is gone.
    bool send(const std::string& bytes) {
        for (size_t at = 0; at < bytes.size();) {
            ssize_t n = write(to_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return false;
            at += size_t(n);
        }
        return true;
    }
    // The next line of its standard output (without '\n'); empty at the end.
    std::string line() {
        std::string out;
        for (int c; (c = fgetc(from_)) != EOF && c != '\n';) out.push_back(char(c));
        return out;
    }
    // Closes its input and waits for it to end (killed after timeout_s).
    Outcome finish(double timeout_s = 30) {
        close(to_);
        to_ = -1;
        Outcome o;
        int wstatus = 0;
        auto start = std::chrono::steady_clock::now();
        rusage usage{};
        while (wait4(pid_, &wstatus, WNOHANG, &usage) != pid_) {
            if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > timeout_s) {
                o.timed_out = true;
                kill(pid_, SIGKILL);
                wait4(pid_, &wstatus, 0, &usage);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        o.max_rss_kb = usage.ru_maxrss;
        pid_ = -1;
        o.exited = WIFEXITED(wstatus);
        o.status = o.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
        for (int c; (c = fgetc(from_)) != EOF;) o.out.push_back(char(c));
        Bytes e = read_file(err_path_);
        o.err.assign(e.begin(), e.end());
        return o;
    }

private:
    std::string err_path_;
    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
};

}  // namespace robust_test
