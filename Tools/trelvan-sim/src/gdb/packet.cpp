/*
 * Turns the bytes of a socket into checked payloads, and payloads into checksummed frames.
 * Incoming bytes pass through fill() and next_byte() into read(), which checks the sum over the
 * bytes as sent and decodes them afterwards; send() encodes first, then waits on the same input
 * for the acknowledgement. Both share the buffer in_ and its read position, so an interrupt byte
 * met while waiting is noted in interrupted_ for the next reader. Once closed_ is set it stays
 * set, and nothing more is taken from or written to the socket.
 */
#include "packet.h"

#include "trelvan/sim/gdb.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace trelvan::sim::gdb {

namespace {

constexpr char kInterrupt = 0x03;
constexpr int kRunLengthBias = 29;  // a repeat count n is sent as the character n + 29
constexpr int kMaxResends = 5;

int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool needs_escape(char c) { return c == '#' || c == '$' || c == '}' || c == '*'; }

// Undoes the escapes and the run-length encoding; false when malformed.
bool decode(const std::string& raw, std::string& out) {
    out.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '}') {
            if (++i == raw.size()) return false;
            out.push_back(char(raw[i] ^ 0x20));
        } else if (c == '*') {
            // A repeat needs a character before it. An 'a' followed by '*' and a space (32) is
            // that 'a' and 32 - 29 = 3 more.
            if (out.empty() || ++i == raw.size() || raw[i] < kRunLengthBias) return false;
            out.append(size_t(raw[i] - kRunLengthBias), out.back());
        } else {
            out.push_back(c);
        }
        // Checked after each step, so a short input full of repeats cannot grow the output far
        // past the limit.
        if (out.size() > PacketChannel::kMaxPacket) return false;
    }
    return true;
}

std::string encode(std::string_view payload) {
    std::string out;
    for (size_t i = 0; i < payload.size();) {
        char c = payload[i];
        if (needs_escape(c)) {
            out.push_back('}');
            out.push_back(char(c ^ 0x20));
            ++i;
            continue;
        }
        size_t run = 1;
        while (i + run < payload.size() && payload[i + run] == c && run < 98) ++run;
        // A run of 8 has 7 repeats; cut to 5 it goes out as the character, '*' and '"' (34), which
        // covers 6, and the next turns send the last 2 plainly.
        size_t repeat = run - 1;
        // Counts 6 and 7 would be sent as '#' and '$'.
        if (repeat == 6 || repeat == 7) repeat = 5;
        out.push_back(c);
        // Two repeats cost as much encoded as written out. From 3 on the count is also printable:
        // 3 gives a space (32), and the longest run of 98 gives 97 + 29 = 126, '~'.
        if (repeat >= 3) {
            out.push_back('*');
            out.push_back(char(repeat + kRunLengthBias));
        } else {
            repeat = 0;
        }
        i += 1 + repeat;
    }
    return out;
}

}  // namespace

// True when new bytes are in in_. False means that the connection ended or, without blocking, that
// nothing has arrived; closed_ tells the two apart.
bool PacketChannel::fill(bool block) {
    if (closed_) return false;
    if (in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
    }
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        // Blocking, the wait wakes now and then to see whether a signal
        // ended the session (one may come just before the poll).
        int r = poll(&p, 1, block ? 100 : 0);
        // A look without blocking still takes bytes that are ready after a stop signal; a blocking
        // wait ends even then.
        if (g_gdb_stop && (r <= 0 || block)) {
            closed_ = true;
            return false;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && block) continue;
        if (r < 0) {
            closed_ = true;
            return false;
        }
        if (r == 0) return false;
        break;
    }
    char buf[4096];
    ssize_t n;
    do n = recv(fd_, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    in_.append(buf, size_t(n));
    return true;
}

int PacketChannel::next_byte(bool block) {
    if (in_pos_ == in_.size() && !fill(block)) return closed_ ? -1 : -2;
    // Through unsigned char, so that a byte 0xFF comes out as 255 and not as the -1 of a closed
    // connection.
    return static_cast<unsigned char>(in_[in_pos_++]);
}

void PacketChannel::write_all(std::string_view bytes) {
    while (!bytes.empty() && !closed_) {
        // MSG_NOSIGNAL turns a vanished client into an error return; the default is a SIGPIPE,
        // which would end the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closed_ = true;
            return;
        }
        bytes.remove_prefix(size_t(n));
    }
}

PacketChannel::Incoming PacketChannel::read() {
    for (;;) {
        if (interrupted_) {
            interrupted_ = false;
            return {Incoming::Interrupt, {}};
        }
        int c = next_byte(true);
        if (c < 0) return {Incoming::Closed, {}};
        if (c == kInterrupt) return {Incoming::Interrupt, {}};
        if (c != '$') continue;  // acknowledgements and noise between packets
        std::string raw;
        bool oversize = false;
        for (;;) {
            c = next_byte(true);
            if (c < 0) return {Incoming::Closed, {}};
            if (c == '#') break;
            if (c == '$') {  // a new start: the client gave up on the packet before
                raw.clear();
                oversize = false;
                continue;
            }
            // Escaping at most doubles a payload, hence twice kMaxPacket. Bytes beyond that are
            // still consumed up to the '#', so that the next packet is found at its start.
            if (raw.size() < 2 * kMaxPacket) raw.push_back(char(c));
            else oversize = true;
        }
        int h = next_byte(true), l = next_byte(true);
        // If the first digit met the end of the connection, the second does too, so testing the
        // second is enough.
        if (l < 0) return {Incoming::Closed, {}};
        // Acknowledged although refused: a '-' would make the client send the same long packet
        // again.
        if (oversize) {
            if (!no_ack_) write_all("+");
            return {Incoming::Malformed, "packet longer than " + std::to_string(kMaxPacket) + " bytes"};
        }
        uint8_t sum = 0;
        for (char ch : raw) sum = uint8_t(sum + uint8_t(ch));
        bool good = hex_digit(h) >= 0 && hex_digit(l) >= 0 && (hex_digit(h) << 4 | hex_digit(l)) == sum;
        // Without acknowledgements there is no resend to ask for, so the caller has to answer for
        // the damaged packet.
        if (!good) {
            if (!no_ack_) {
                write_all("-");
                continue;
            }
            return {Incoming::Malformed, "bad checksum"};
        }
        if (!no_ack_) write_all("+");
        std::string data;
        if (!decode(raw, data)) return {Incoming::Malformed, "bad escape or repeat count"};
        return {Incoming::Packet, std::move(data)};
    }
}

bool PacketChannel::interrupt_pending() {
    if (interrupted_) {
        interrupted_ = false;
        return true;
    }
    // While the core runs a client has nothing to send but the interrupt
    // byte: what else comes is kept up to one packet's worth for read(), the
    // rest dropped, and each look reads a bounded amount, so a client that
    // floods the connection costs neither memory nor the run's progress.
    for (int chunk = 0;; ++chunk) {
        size_t at = in_.find(kInterrupt, in_pos_);
        if (at != std::string::npos) {
            // Taken out of the buffer, so that read() does not report the same interrupt again.
            in_.erase(at, 1);
            return true;
        }
        if (in_.size() - in_pos_ > kMaxPending) in_.resize(in_pos_ + kMaxPending);
        // A client that has gone counts as an interrupt, which halts the run. One look makes up to
        // 16 reads of at most 4096 bytes, and the last of them is searched before returning.
        if (chunk == kMaxChunksPerLook || !fill(false)) return closed_;
    }
}

void PacketChannel::send(std::string_view payload) {
    std::string body = encode(payload);
    uint8_t sum = 0;
    for (char ch : body) sum = uint8_t(sum + uint8_t(ch));
    static const char digits[] = "0123456789abcdef";
    std::string frame = "$" + body + "#" + digits[sum >> 4] + digits[sum & 15];
    // One send and up to five resends; after that the packet is given up without an error.
    for (int attempt = 0; attempt <= kMaxResends && !closed_; ++attempt) {
        write_all(frame);
        if (no_ack_) return;
        for (;;) {
            int c = next_byte(true);
            if (c < 0) return;
            if (c == '+') return;
            if (c == '-') break;  // send again
            if (c == kInterrupt) interrupted_ = true;
            if (c == '$') {  // the client went on without acknowledging
                // Gives the '$' back, so that read() sees the packet from its start.
                --in_pos_;
                return;
            }
        }
    }
}

std::string to_hex(const void* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < len; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

std::string text_to_hex(std::string_view text) { return to_hex(text.data(), text.size()); }

bool parse_hex(std::string_view s, uint64_t& value) {
    // Sixteen digits fill 64 bits; one more would shift the first out at the top.
    if (s.empty() || s.size() > 16) return false;
    value = 0;
    for (char c : s) {
        int d = hex_digit(c);
        if (d < 0) return false;
        value = value << 4 | uint64_t(d);
    }
    return true;
}

bool hex_to_bytes(std::string_view s, std::string& out) {
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int h = hex_digit(s[i]), l = hex_digit(s[i + 1]);
        if (h < 0 || l < 0) return false;
        out.push_back(char(h << 4 | l));
    }
    return true;
}

}  // namespace trelvan::sim::gdb
