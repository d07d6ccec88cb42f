// Host channels of the UARTs: standard input, a pseudo-terminal or a TCP
// socket on the host feeds a UART's receiver and takes what its transmitter
// sends. The channels never decide when a byte reaches the firmware: what
// they read is queued on the board (Board::uart_input), which delivers it one
// frame time apart in virtual time. IoPump polls them from a board event
// every millisecond of virtual time and, with realtime pacing, keeps virtual
// time from running ahead of host time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trelvan::sim {

class Board;

class HostChannel {
public:
    explicit HostChannel(int uart) : uart_(uart) {}
    virtual ~HostChannel();
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;

    int uart() const { return uart_; }
    // Where it is, for messages: "standard input", "/dev/pts/3", "127.0.0.1:4000".
    virtual std::string where() const = 0;
    // Bytes ready now, without waiting, appended to `out`. False once the
    // channel can give no more input (end of file).
    virtual bool read(std::string& out) = 0;
    // Whether the UART's output goes here (standard input's goes to standard
    // output with the console).
    virtual bool takes_output() const { return true; }
    // Bytes for the host side: kept until the other end takes them.
    void write(uint8_t byte);
    // Writes what the other end takes without waiting; with a wait, until
    // everything is out or `wait_ms` has passed.
    void flush(int wait_ms = 0);
    // At the end: waits up to `wait_ms` for the other end to have read what
    // was written (a pty's client loses what it has not read at the close).
    virtual void drain(int /*wait_ms*/) {}
    // The descriptor whose readability means input (or a connection), or -1.
    virtual int input_fd() const = 0;
    // Output for the host beyond this is dropped (a warning says so once).
    static constexpr size_t kMaxPending = 16u << 20;

protected:
    // The descriptor output goes to now, or -1 (nobody there yet).
    virtual int output_fd() const = 0;
    // The other end went away while writing.
    virtual void output_closed() {}

private:
    int uart_;
    std::string pending_;
    bool dropped_ = false;
};

// Standard input as UART n's input (output goes to standard output with the
// console, not here).
std::unique_ptr<HostChannel> open_stdin_channel(int uart);
// A new pseudo-terminal in raw mode; its path is where().
std::unique_ptr<HostChannel> open_pty_channel(int uart);
// A TCP server on HOST:PORT (host 127.0.0.1 when the spec is PORT alone; port
// 0 takes a free one) serving one client at a time; output waits for a
// client. `non_loopback` is set when the host is reachable from elsewhere.
std::unique_ptr<HostChannel> open_tcp_channel(int uart, const std::string& spec, bool& non_loopback);

class IoPump {
public:
    IoPump(Board& board, bool realtime);
    ~IoPump();
    // Channels feed and drain their UART; the board's listener is set up here.
    void add(std::unique_ptr<HostChannel> channel);
    const std::vector<std::unique_ptr<HostChannel>>& channels() const { return channels_; }
    // Schedules the polling on the board (after every reset: it drops its events).
    void start();
    // Waits up to `wait_ms` for the host ends to take the output left.
    void finish(int wait_ms);
    // A channel for UART n, or nullptr.
    HostChannel* channel_of(int uart) const;

    static constexpr double kPeriodSeconds = 0.001;

private:
    void tick(double scheduled_for);
    void poll_inputs(int wait_ms);
    void pace();

    Board& board_;
    bool realtime_;
    std::vector<std::unique_ptr<HostChannel>> channels_;
    std::vector<bool> open_;
    double next_at_ = -1;  // virtual time of the poll the pump knows of
    // Realtime pacing: host and virtual time at the last rebase.
    std::chrono::steady_clock::time_point host_base_;
    double virtual_base_ = 0;
    bool paced_ = false;
};

}  // namespace trelvan::sim
