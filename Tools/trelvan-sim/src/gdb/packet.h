// Framing of the GDB remote serial protocol over a connected socket:
// `$data#cs` with acknowledgements, `}` escapes, run-length encoding and the
// interrupt byte 0x03. Knows nothing of what the packets mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelvan::sim::gdb {

class PacketChannel {
public:
    // Longest packet accepted or sent, in bytes of decoded payload.
    static constexpr size_t kMaxPacket = 0x4000;

    struct Incoming {
        enum Kind { Packet, Interrupt, Closed, Malformed } kind;
        std::string data;  // the payload of a Packet; what is wrong with a Malformed one
    };

    explicit PacketChannel(int fd) : fd_(fd) {}

    // Blocks until a packet, an interrupt byte or the end of the connection.
    // A packet with a bad checksum is refused with '-' (GDB sends it again).
    Incoming read();
    // Without blocking: has the client sent the interrupt byte (or gone away)?
    // Anything else that arrived is kept for read(), up to one packet's worth.
    bool interrupt_pending();
    // Sends one packet and, unless acknowledgements are off, waits for its '+'.
    void send(std::string_view payload);
    void set_no_ack(bool on) { no_ack_ = on; }
    bool closed() const { return closed_; }

private:
    int next_byte(bool block);  // -1 at the end of the connection, -2 when nothing is there
    bool fill(bool block);
    void write_all(std::string_view bytes);

    // Unread bytes kept while the core runs, and reads per look at the connection.
    static constexpr size_t kMaxPending = 2 * kMaxPacket + 8;
    static constexpr int kMaxChunksPerLook = 16;

    int fd_;
    std::string in_;
    size_t in_pos_ = 0;
    bool no_ack_ = false;
    bool closed_ = false;
    bool interrupted_ = false;  // an interrupt byte arrived while waiting for an ack
};

// Helpers for payloads.
std::string to_hex(const void* data, size_t len);
std::string text_to_hex(std::string_view text);
// Parses hex digits; false on anything else or an empty string.
bool parse_hex(std::string_view s, uint64_t& value);
bool hex_to_bytes(std::string_view s, std::string& out);

}  // namespace trelvan::sim::gdb
