#include "channels.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fd.h"
#include "listen_address.h"
#include "trelvan/sim/board.h"

namespace trelvan::sim {

namespace {

using Clock = std::chrono::steady_clock;

std::string uart_label(int n) { return "UART" + std::to_string(n); }

[[noreturn]] void fail(const std::string& what) { throw SimError(what + ": " + std::strerror(errno)); }

void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail("fcntl");
}

// Reads what is there now. 0: nothing yet; -1: end of input (or error).
int read_ready(int fd, std::string& out) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
        out.append(buf, size_t(n));
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;
}

class StdinChannel : public HostChannel {
public:
    using HostChannel::HostChannel;
    std::string where() const override { return "standard input"; }
    bool read(std::string& out) override {
        if (eof_) return false;
        // poll() first: standard input stays blocking for whoever shares it.
        if (read_ready(STDIN_FILENO, out) < 0) eof_ = true;
        return !eof_;
    }
    int input_fd() const override { return eof_ ? -1 : STDIN_FILENO; }
    bool takes_output() const override { return false; }

protected:
    int output_fd() const override { return -1; }

private:
    bool eof_ = false;
};

class PtyChannel : public HostChannel {
public:
    explicit PtyChannel(int uart) : HostChannel(uart) {
        master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (master_.get() < 0) fail("cannot open a pseudo-terminal");
        if (grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) fail("cannot unlock the pseudo-terminal");
        char name[128];
        if (ptsname_r(master_.get(), name, sizeof name) != 0) fail("ptsname");
        path_ = name;
        // Held open by the board, so that the terminal keeps its raw mode and
        // the master never reads end-of-file while no program has it open.
        slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (slave_.get() < 0) fail("cannot open " + path_);
        termios t{};
        if (tcgetattr(slave_.get(), &t) != 0) fail("tcgetattr " + path_);
        cfmakeraw(&t);
        if (tcsetattr(slave_.get(), TCSANOW, &t) != 0) fail("tcsetattr " + path_);
        set_nonblocking(master_.get());
    }
    std::string where() const override { return path_; }
    bool read(std::string& out) override {
        read_ready(master_.get(), out);  // EIO only while nobody has the terminal open
        return true;
    }
    int input_fd() const override { return master_.get(); }
    // Bytes written to the master reach the terminal's input queue a little
    // later: the queue must be seen empty a few times in a row.
    void drain(int wait_ms) override {
        auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
        for (int empty = 0; empty < 4 && Clock::now() < deadline;) {
            int waiting = 0;
            if (ioctl(slave_.get(), TIOCINQ, &waiting) != 0) return;
            empty = waiting ? 0 : empty + 1;
            usleep(10000);
        }
    }

protected:
    int output_fd() const override { return master_.get(); }

private:
    Fd master_, slave_;
    std::string path_;
};

class TcpChannel : public HostChannel {
public:
    TcpChannel(int uart, const std::string& spec, bool& non_loopback) : HostChannel(uart) {
        size_t colon = spec.rfind(':');
        std::string host = colon == std::string::npos ? "127.0.0.1" : spec.substr(0, colon);
        std::string port = colon == std::string::npos ? spec : spec.substr(colon + 1);
        std::string what = "tcp:" + spec;
        sockaddr_in addr = listen_address(host, port, what);
        non_loopback = (ntohl(addr.sin_addr.s_addr) >> 24) != 127;
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        int one = 1;
        if (listener_.get() < 0 || setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener_.get(), 1) != 0)
            fail(what + ": cannot listen");
        socklen_t len = sizeof addr;
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
        where_ = std::string(ip) + ":" + std::to_string(ntohs(addr.sin_port));
    }
    std::string where() const override { return where_; }
    bool read(std::string& out) override {
        // Connections: the first one is served, others while it lasts are closed.
        for (;;) {
            int c = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            if (client_.get() >= 0) {
                ::close(c);
                continue;
            }
            client_.reset(c);
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        if (client_.get() >= 0 && read_ready(client_.get(), out) < 0) client_.reset();
        return true;
    }
    int input_fd() const override { return client_.get() >= 0 ? client_.get() : listener_.get(); }

protected:
    int output_fd() const override { return client_.get(); }
    void output_closed() override { client_.reset(); }

private:
    Fd listener_, client_;
    std::string where_;
};

}  // namespace

HostChannel::~HostChannel() = default;

void HostChannel::write(uint8_t byte) {
    if (pending_.size() >= kMaxPending) {
        if (!dropped_)
            std::fprintf(stderr, "trelvan-sim: %s output to %s: nobody reads it; dropping what comes past %zu MiB\n",
                         uart_label(uart_).c_str(), where().c_str(), kMaxPending >> 20);
        dropped_ = true;
        return;
    }
    pending_.push_back(char(byte));
}

void HostChannel::flush(int wait_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    while (!pending_.empty()) {
        int fd = output_fd();
        if (fd < 0) return;
        ssize_t n = ::send(fd, pending_.data(), pending_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, pending_.data(), pending_.size());
        if (n > 0) {
            pending_.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            output_closed();
            return;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, int(left)) < 0 && errno == EINTR) return;
    }
}

std::unique_ptr<HostChannel> open_stdin_channel(int uart) { return std::make_unique<StdinChannel>(uart); }
std::unique_ptr<HostChannel> open_pty_channel(int uart) { return std::make_unique<PtyChannel>(uart); }
std::unique_ptr<HostChannel> open_tcp_channel(int uart, const std::string& spec, bool& non_loopback) {
    return std::make_unique<TcpChannel>(uart, spec, non_loopback);
}

// ---- the pump ---------------------------------------------------------------

IoPump::IoPump(Board& board, bool realtime) : board_(board), realtime_(realtime) {
    board_.add_uart_listener([this](int n, uint8_t byte) {
        for (auto& c : channels_)
            if (c->uart() == n && c->takes_output()) c->write(byte);
    });
}

IoPump::~IoPump() = default;

void IoPump::add(std::unique_ptr<HostChannel> channel) {
    channels_.push_back(std::move(channel));
    open_.push_back(true);
}

HostChannel* IoPump::channel_of(int uart) const {
    for (auto& c : channels_)
        if (c->uart() == uart) return c.get();
    return nullptr;
}

void IoPump::start() {
    paced_ = false;
    next_at_ = -1;
    tick(-1);
}

// Reads every open channel, waiting up to wait_ms for the first input.
void IoPump::poll_inputs(int wait_ms) {
    if (wait_ms > 0) {
        std::vector<pollfd> fds;
        for (size_t i = 0; i < channels_.size(); ++i)
            if (open_[i] && channels_[i]->input_fd() >= 0) fds.push_back({channels_[i]->input_fd(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), wait_ms) < 0) return;  // a signal: the board is asked to stop
    }
    for (size_t i = 0; i < channels_.size(); ++i) {
        if (!open_[i]) continue;
        std::string in;
        open_[i] = channels_[i]->read(in);
        if (!in.empty()) board_.uart_input(channels_[i]->uart(), in);
    }
}

// Virtual time may not run ahead of host time: wait for it (input ends the
// wait early). Far behind (a halt in the debugger, a slow host), the two are
// set even again rather than letting virtual time race to catch up.
void IoPump::pace() {
    auto now = Clock::now();
    if (!paced_) {
        paced_ = true;
        host_base_ = now;
        virtual_base_ = board_.seconds();
        return;
    }
    double host = std::chrono::duration<double>(now - host_base_).count();
    double ahead = (board_.seconds() - virtual_base_) - host;
    if (ahead > 0) {
        poll_inputs(int(std::ceil(ahead * 1000)));
    } else if (ahead < -0.2) {
        host_base_ = now;
        virtual_base_ = board_.seconds();
    }
}

// One poll. Restoring a saved state brings back the poll event it held, so
// an event is a duplicate unless it is the one the pump placed last, or the
// pump's own lies in a future that the restore took away.
void IoPump::tick(double scheduled_for) {
    if (next_at_ >= 0 && next_at_ > scheduled_for + 1e-12 && next_at_ <= board_.seconds() + 2 * kPeriodSeconds)
        return;
    poll_inputs(0);
    for (auto& c : channels_) c->flush();
    if (realtime_) pace();
    bool wanted = realtime_ || std::find(open_.begin(), open_.end(), true) != open_.end();
    if (!wanted) {
        next_at_ = -1;
        return;
    }
    next_at_ = board_.seconds() + kPeriodSeconds;
    double at = next_at_;
    board_.schedule_seconds(at, [this, at] { tick(at); });
}

void IoPump::finish(int wait_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    for (auto& c : channels_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        c->flush(int(std::max<long long>(0, left)));
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        c->drain(int(std::max<long long>(0, left)));
    }
}

}  // namespace trelvan::sim
