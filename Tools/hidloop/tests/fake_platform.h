// A scripted platform: a list of HID interfaces, one echo device behind the
// matching ones, a counter that moves by known ticks, and a record of every call.
//
// Protocol mistakes of the code under test (a stale size field, a detail buffer
// not zeroed, I/O on a closed handle, a handle closed twice) are collected in
// violations() instead of failing at once, so every test can check them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hidloop/hidloop.h"

namespace trelvan::hidloop::testing {

// The defaults describe an interface that matches and works, so a test names only what should go
// wrong. Each failure flag affects one step of the search: reading the detail, opening, querying
// attributes or reading the product string.
struct FakeInterface {
    std::uint16_t vendor_id = TARGET_VID;
    std::uint16_t product_id = TARGET_PID;
    std::optional<std::uint32_t> detail_size;  // the size query's answer; default: what the path needs
    bool detail_fails = false;
    bool open_fails = false;
    bool attributes_fail = false;
    bool product_refused = false;
};

inline FakeInterface matching() { return {}; }
// Replacing one default with a target id makes a half match, as in other(TARGET_VID, 0xABCE).
inline FakeInterface other(std::uint16_t vendor_id = 0x046D, std::uint16_t product_id = 0xC077) {
    return {.vendor_id = vendor_id, .product_id = product_id};
}

// How the device answers a report written to it.
enum class Reply {
    kEcho,           // bytes 1..4095 back, identifier 1 in byte 0
    kAlterByte0,     // the echo with byte 0 changed
    kAlterMarker,    // byte 1 changed
    kAlterLastByte,  // byte 4095 changed
    kShort,          // only the first 100 bytes, while the read reports success
    kNothing,        // success without a byte
};

// One device answers for every interface, and its cycles count calls across the whole platform,
// not per handle.
struct FakeDevice {
    Reply reply = Reply::kEcho;
    int write_fails_in_cycle = 0;  // 1-based; 0: never
    int read_fails_in_cycle = 0;
    // Ticks each write (read) call takes, by cycle; the last entry repeats.
    std::vector<std::int64_t> write_ticks{4095};
    // At kFrequency, 4095 payload bytes in 8190 ticks come to 500 KB/s, and in the 4095 ticks of a
    // default write to 1000 KB/s, so swapped directions would show.
    std::vector<std::int64_t> read_ticks{8190};
    bool constant_random = false;  // rand() gives the same value every time
};

// Tests fill in the public settings, run the code, then read the public records. The index of an
// interface links the calls: enumeration stores it in the record, the detail call turns it into a
// path, create_file turns the path back into an index, and open maps the handle to it. Time moves
// only through now_, which noise() and the I/O calls advance.
class FakePlatform final : public Platform {
public:
    // Makes one byte per tick exactly 1000 KB/s, with 1024 bytes to the KB.
    static constexpr std::int64_t kFrequency = 1'024'000;
    static constexpr std::int64_t kNoiseTicks = 7;  // every call that is not I/O moves the counter this much
    static constexpr std::int64_t kTime = 1'700'000'000;

    std::vector<FakeInterface> interfaces;
    FakeDevice device;
    bool class_devs_fail = false;

    // --- what happened
    std::vector<std::string> violations;
    std::string output;
    int class_devs_calls = 0;
    int destroy_calls = 0;
    // Stays at -1 when the enumeration was never called.
    int highest_index_enumerated = -1;
    int pauses = 0;
    int last_error_calls = 0;
    std::vector<unsigned> seeds;
    std::vector<int> draws;  // every value rand() returned
    // Includes reports whose write was made to fail, so its size is the number of write attempts
    // on an open handle.
    std::vector<std::array<std::uint8_t, kReportSize>> written;
    int reads = 0;
    std::map<Handle, int> open;  // handle -> interface index
    // Unlike open, this keeps closed handles, so a test can tell the first handle of an interface
    // from the second.
    std::map<int, std::vector<Handle>> opened_by_interface;

    // Index 0 gets 12 trailing x, index 1 gets 24, index 2 none, and then the pattern repeats.
    static std::string path_of(int index) {
        // Lengths differ between neighbours so that a detail buffer not cleared shows.
        return "\\\\?\\hid#fake&col" + std::to_string(index) + "#" + std::string(12 * ((index + 1) % 3), 'x');
    }
    // Gives -1 for a handle that was never issued or is already closed.
    int interface_of(Handle handle) const {
        const auto it = open.find(handle);
        return it == open.end() ? -1 : it->second;
    }

    // --- discovery
    void hid_guid(Guid &guid) override {
        noise();
        guid = kGuid;
    }

    Handle get_class_devs(const Guid &guid) override {
        noise();
        ++class_devs_calls;
        if (std::memcmp(&guid, &kGuid, sizeof guid) != 0) violation("class query with a GUID other than HidD_GetHidGuid's");
        return class_devs_fail ? kInvalidHandle : kSet;
    }

    bool enum_device_interface(Handle set, const Guid &, std::int32_t index, InterfaceData &data) override {
        noise();
        check_set(set);
        if (data.cb_size != kInterfaceDataSize) violation("interface record size field not set");
        // Recorded before the range check, so the index that ends the list counts too: three
        // interfaces searched to the end leave 3 here.
        highest_index_enumerated = std::max(highest_index_enumerated, static_cast<int>(index));
        if (index < 0 || static_cast<std::size_t>(index) >= interfaces.size()) return false;
        data.reserved = static_cast<std::uintptr_t>(index);
        return true;
    }

    void interface_detail_size(Handle set, InterfaceData &data, std::uint32_t &required) override {
        noise();
        check_set(set);
        // The record must come from a successful enumeration; at() throws on any other index.
        const FakeInterface &fake = interfaces.at(data.reserved);
        // A scripted size is reported even if the path needs a different one, which lets tests
        // probe the caller's size limit.
        required = fake.detail_size.value_or(needed(data.reserved));
        last_required_ = required;
    }

    bool interface_detail(Handle set, InterfaceData &data, std::uint8_t *detail, std::uint32_t size) override {
        noise();
        check_set(set);
        if (size != last_required_) violation("detail read with a length other than the required size");
        std::uint32_t size_field;
        // detail is a plain byte buffer, so the field is copied out instead of being read through
        // a cast pointer.
        std::memcpy(&size_field, detail, sizeof size_field);
        if (size_field != kDetailFixedSize) violation("detail size field not set");
        // Scans the full kDetailBufferSize, not just size bytes, so the caller must pass a buffer
        // that large. The tail of a longer path from the previous interface is what this catches.
        if (std::any_of(detail + sizeof size_field, detail + kDetailBufferSize, [](std::uint8_t b) { return b != 0; }))
            violation("detail buffer not zeroed");
        const FakeInterface &fake = interfaces.at(data.reserved);
        const std::string path = path_of(static_cast<int>(data.reserved));
        // Comes after the checks, so a scripted failure still reports protocol mistakes. A
        // scripted size below the real need fails here as well.
        if (fake.detail_fails || size < needed(data.reserved)) return false;
        std::memcpy(detail + kDevicePathOffset, path.c_str(), path.size() + 1);
        return true;
    }

    void destroy_device_info_list(Handle set) override {
        noise();
        check_set(set);
        ++destroy_calls;
    }

    Handle create_file(const char *path) override {
        noise();
        for (std::size_t index = 0; index < interfaces.size(); ++index) {
            if (path_of(static_cast<int>(index)) != path) continue;
            if (interfaces[index].open_fails) return kInvalidHandle;
            // Numbers are never reused, so a closed handle cannot be mistaken for one opened
            // later.
            const Handle handle = next_handle_++;
            open[handle] = static_cast<int>(index);
            opened_by_interface[static_cast<int>(index)].push_back(handle);
            return handle;
        }
        violation("open of an unknown path");
        return kInvalidHandle;
    }

    bool get_attributes(Handle device_handle, Attributes &attributes) override {
        noise();
        // Looks the handle up before anything else, so use of a closed one is recorded and then
        // handled as a failed query.
        const FakeInterface *fake = interface_for(device_handle);
        if (attributes.size != kAttributesSize) violation("attributes size field not set");
        attributes.size = 0xBAD;  // must be set again before the next query
        if (fake == nullptr || fake->attributes_fail) return false;
        attributes.vendor_id = fake->vendor_id;
        attributes.product_id = fake->product_id;
        return true;
    }

    bool get_product_string(Handle device_handle, void *buffer, std::uint32_t length) override {
        noise();
        const FakeInterface *fake = interface_for(device_handle);
        if (length != kProductStringSize) violation("product string buffer is not 1024 bytes");
        if (fake == nullptr || fake->product_refused) return false;
        // UTF-16 as on Windows: 20 characters and the terminator take 42 bytes.
        static constexpr char16_t kName[] = u"TRELVAN HID loopback";
        std::memcpy(buffer, kName, sizeof kName);
        return true;
    }

    // --- loopback
    bool write_file(Handle device_handle, const std::uint8_t *buffer, std::uint32_t length) override {
        if (interface_for(device_handle) == nullptr) return false;
        if (length != kReportSize) violation("write of a length other than 4096");
        // Taken before the report is appended, so the first write is cycle 1.
        const int cycle = static_cast<int>(written.size()) + 1;
        // Time passes for a failing write as well; only a call on a closed handle returns before
        // the clock moves.
        now_ += by_cycle(device.write_ticks, cycle);
        auto &report = written.emplace_back();
        std::memcpy(report.data(), buffer, kReportSize);
        return cycle != device.write_fails_in_cycle;
    }

    bool read_file(Handle device_handle, std::uint8_t *buffer, std::uint32_t length) override {
        if (interface_for(device_handle) == nullptr) return false;
        if (length != kReportSize) violation("read of a length other than 4096");
        const int cycle = ++reads;
        now_ += by_cycle(device.read_ticks, cycle);
        // The buffer is left untouched on failure, so the caller still holds what the previous
        // read delivered. Without any earlier write there is nothing to echo.
        if (cycle == device.read_fails_in_cycle || written.empty()) return false;
        // The answer is built from the latest report, in a copy, so alterations never reach the
        // record in written.
        std::array<std::uint8_t, kReportSize> reply = written.back();
        reply[0] = 0x01;
        std::size_t delivered = kReportSize;
        switch (device.reply) {
            case Reply::kEcho: break;
            case Reply::kAlterByte0: reply[0] = 0xEE; break;
            // Flipping a bit guarantees a difference whatever the byte was; a fixed value could
            // match by chance.
            case Reply::kAlterMarker: reply[1] ^= 0x01; break;
            case Reply::kAlterLastByte: reply[kReportSize - 1] ^= 0x80; break;
            case Reply::kShort: delivered = 100; break;
            case Reply::kNothing: delivered = 0; break;
        }
        // Bytes past delivered keep the caller's old content, which is how a short or empty answer
        // becomes visible in the comparison.
        std::memcpy(buffer, reply.data(), delivered);
        return true;
    }

    std::uint32_t last_error() override {
        noise();
        ++last_error_calls;
        return 31;  // ERROR_GEN_FAILURE
    }

    void close_handle(Handle handle) override {
        noise();
        if (open.erase(handle) == 0) violation("close of a handle that is not open");
    }

    // The one call besides I/O that matters for timing adds no noise: with it, a 4095-tick write
    // would measure as 4102.
    std::int64_t performance_counter() override { return now_; }
    std::int64_t performance_frequency() override {
        noise();
        return kFrequency;
    }

    std::int64_t time_now() override {
        noise();
        return kTime;
    }
    void seed_random(unsigned seed) override {
        noise();
        seeds.push_back(seed);
        // Restarts the sequence, so equal seeds give equal draws.
        state_ = seed;
    }
    int random() override {
        noise();
        if (seeds.empty()) violation("rand before the generator was seeded");
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is well defined and the same on
        // every machine.
        state_ = state_ * 1103515245u + 12345u;
        // The shift and mask leave a non-negative value of up to 23 bits, wider than a byte, so
        // the caller's reduction to the low 8 bits is exercised.
        const int value = device.constant_random ? 0x3C3C : static_cast<int>((state_ >> 8) & 0x7FFFFF);
        draws.push_back(value);
        return value;
    }

    void print(std::string_view text) override {
        noise();
        output.append(text);
    }
    void pause() override {
        noise();
        ++pauses;
    }

private:
    static constexpr Guid kGuid{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    static constexpr Handle kSet = 0x5E7;

    // Only records; the calling method carries on, and the test finds the message when it checks
    // the list.
    void violation(std::string what) { violations.push_back(std::move(what)); }
    void noise() { now_ += kNoiseTicks; }
    void check_set(Handle set) {
        if (set != kSet) violation("call on a device information set that was not handed out");
    }
    // The real need of a path: the header before it, its characters and the terminating zero.
    static std::uint32_t needed(std::size_t index) {
        return static_cast<std::uint32_t>(kDevicePathOffset + path_of(static_cast<int>(index)).size() + 1);
    }
    // The result points into interfaces, so that vector must not change while it is in use.
    const FakeInterface *interface_for(Handle handle) {
        const int index = interface_of(handle);
        if (index < 0) {
            violation("call on a handle that is not open");
            return nullptr;
        }
        return &interfaces[static_cast<std::size_t>(index)];
    }
    // Cycles start at 1 and ticks must not be empty. With {1000, 5000, 6285}, cycle 2 gives 5000,
    // and cycle 3 and later give 6285.
    static std::int64_t by_cycle(const std::vector<std::int64_t> &ticks, int cycle) {
        return ticks[std::min<std::size_t>(static_cast<std::size_t>(cycle - 1), ticks.size() - 1)];
    }

    std::int64_t now_ = 1'000'000;
    std::uint32_t state_ = 0;
    // Set by the size query and compared in interface_detail, so the two calls must come in pairs
    // for the same interface.
    std::uint32_t last_required_ = 0;
    Handle next_handle_ = 0x100;
};

}  // namespace trelvan::hidloop::testing
