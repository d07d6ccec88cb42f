/*
 * Searches the present HID interfaces for the test device, then sends random reports to it,
 * compares each echo and prints the throughput of both directions. run drives it all: the argument
 * is parsed first, FindHidDevice leaves the opened device in the global hidHandle, and WriteReport
 * and ReadReport add their call times to two separate tick totals. Those totals become speeds only
 * when every cycle has matched. Once the search has started, each way out of run passes through
 * close_device, because hidHandle can be open even after a failed search.
 */
#include "hidloop/hidloop.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace trelvan::hidloop {

Handle hidHandle = 0;

namespace {

constexpr double kBytesToKilobytes = 0.0009765625;  // 1 / 1024

// The attribute lets the compiler check the arguments against the format: parameter 2 is the
// format, 3 the first variadic one.
[[gnu::format(printf, 2, 3)]] void say(Platform &platform, const char *format, ...) {
    char text[512];
    std::va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0) {
        // vsnprintf returns the untruncated length, so it is capped at 511, the characters that
        // fit before the terminator.
        platform.print(std::string_view(text, std::min<std::size_t>(length, sizeof text - 1)));
    }
}

void print_usage(Platform &platform) {
    say(platform,
        "usage: hidloop [cycles]\n"
        "  cycles  4096-byte echo cycles to run, 0 or more (default 1);\n"
        "          0, or text that is not a number, only looks for the device\n"
        "  reads   %s\n"
        "  exit    0, also when the device is missing or the test fails (the\n"
        "          line on standard output says so); 2 for a bad cycle count\n",
        platform.read_bound());
}

// Two values mean "nothing open": 0 for an empty hidHandle and kInvalidHandle for a failed
// create_file.
bool is_open(Handle handle) { return handle != 0 && handle != kInvalidHandle; }

void close_device(Platform &platform) {
    if (is_open(hidHandle)) platform.close_handle(hidHandle);
    hidHandle = 0;
}

// Closes without the is_open test, so call it only after create_file has succeeded. The search
// uses it to let go of a candidate before trying the next index.
void drop_device(Platform &platform) {
    platform.close_handle(hidHandle);
    hidHandle = 0;
}

bool is_target(const Attributes &attributes) {
    return attributes.vendor_id == TARGET_VID && attributes.product_id == TARGET_PID;
}

// Bytes 1..4095 take one rand() each in byte order, then the identifier and the marker go on top.
void build_report(Platform &platform, std::array<std::uint8_t, kReportSize> &report) {
    for (std::uint32_t i = 1; i < kReportSize; ++i) {
        report[i] = static_cast<std::uint8_t>(platform.random() & 0xFF);
    }
    report[0] = kReportId;
    report[1] = kMarker;
}

// Example: 4095 bytes in 10000 ticks at 10000000 ticks per second take 0.001 s, which gives about
// 3999.02 KB/s.
double kilobytes_per_second(std::int64_t bytes, std::int64_t ticks, std::int64_t frequency) {
    const double seconds = static_cast<double>(ticks) / static_cast<double>(frequency);
    return static_cast<double>(bytes) / seconds * kBytesToKilobytes;
}

// The range '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int FindHidDevice(Platform &platform) {
    int result = kFound;
    bool found = false;

    Guid guid{};
    platform.hid_guid(guid);
    const Handle set = platform.get_class_devs(guid);
    // No list exists yet, so there is nothing to destroy; every later way out goes through
    // destroy_device_info_list.
    if (set == kInvalidHandle) return kFailed;

    InterfaceData interface_data{};
    interface_data.cb_size = kInterfaceDataSize;
    // One byte past the 4096 the platform may fill stays 0, so the path is always terminated.
    alignas(8) std::uint8_t detail[kDetailBufferSize + 1];
    Attributes attributes{};
    alignas(8) std::uint8_t product[kProductStringSize];

    for (std::int32_t index = 0; index < kMaxInterfaces; ++index) {
        if (!platform.enum_device_interface(set, guid, index, interface_data)) break;

        std::uint32_t required = 0;
        platform.interface_detail_size(set, interface_data, required);
        // Checked before the fetch because `required` is passed on as the size of `detail`.
        // Exceeding it ends the whole search, not just this interface.
        if (required > kDetailBufferSize) {
            result = kFailed;
            break;
        }
        // Clears the previous interface's path, so a shorter one is not followed by its remains.
        std::memset(detail, 0, sizeof detail);
        // The size field takes the size of the fixed header, not of the buffer or of the path that
        // follows.
        std::memcpy(detail + offsetof(DetailHeader, cb_size), &kDetailFixedSize, sizeof kDetailFixedSize);
        if (!platform.interface_detail(set, interface_data, detail, required)) {
            result = kFailed;
            break;
        }
        const char *path = reinterpret_cast<const char *>(detail + kDevicePathOffset);

        hidHandle = platform.create_file(path);
        if (hidHandle == kInvalidHandle) {
            // Back to the empty value, so that a search ending here leaves nothing for
            // close_device to close.
            hidHandle = 0;  // cannot be opened: not ours to examine
            continue;
        }
        attributes.size = kAttributesSize;
        if (!platform.get_attributes(hidHandle, attributes) || !is_target(attributes)) {
            drop_device(platform);
            continue;
        }
        if (!platform.get_product_string(hidHandle, product, sizeof product)) {
            // The search goes on, but nothing it finds later clears the failure.
            result = kFailed;
            drop_device(platform);
            continue;
        }
        // The test runs on a second handle of the same path; the first is released once that exists.
        const Handle first = hidHandle;
        hidHandle = platform.create_file(path);
        platform.close_handle(first);
        found = true;
        break;
    }

    platform.destroy_device_info_list(set);
    // A recorded failure outranks a match: if interface 3 refuses its product string and interface
    // 5 matches, the result is kFailed while hidHandle is open.
    if (result != kFound) return result;
    return found ? kFound : kNotFound;
}

int WriteReport(Platform &platform, Handle device, const std::uint8_t *buffer, std::uint32_t length,
                std::int64_t &ticks) {
    const std::int64_t start = platform.performance_counter();
    const bool written = platform.write_file(device, buffer, length);
    // Taken before the result is examined, so error handling is not part of the measured time.
    const std::int64_t elapsed = platform.performance_counter() - start;
    if (!written) {
        static_cast<void>(platform.last_error());
        return kFailed;
    }
    ticks += elapsed;
    return 0;
}

int ReadReport(Platform &platform, Handle device, std::uint8_t *buffer, std::uint32_t length,
               std::int64_t &ticks) {
    const std::int64_t start = platform.performance_counter();
    const bool read = platform.read_file(device, buffer, length);
    ticks += platform.performance_counter() - start;
    if (!read) {
        static_cast<void>(platform.last_error());
        return kFailed;
    }
    return 0;
}

std::optional<std::int32_t> parse_cycle_count(const char *text) {
    while (is_space(*text)) ++text;
    bool negative = false;
    // Steps over one sign at most: "-5" gives -5, while "+-5" stops at the second sign and gives
    // 0.
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // Accumulate the magnitude in 64 bits and stop as soon as it cannot fit an int32.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        magnitude = magnitude * 10 + (*text - '0');
        // Testing after each digit keeps the magnitude below about 2.2e10, so the 64-bit value
        // cannot overflow however long the text is.
        if (magnitude > kLimit) return std::nullopt;
    }
    // 2147483648 is accepted only with a minus sign, as the lowest int32 value.
    if (!negative && magnitude == kLimit) return std::nullopt;
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

int run(Platform &platform, int argc, const char *const argv[]) {
    std::array<std::uint8_t, kReportSize> output{};
    std::array<std::uint8_t, kReportSize> input{};

    std::int32_t cycles = 1;
    if (argc > 1) {
        const std::optional<std::int32_t> parsed = parse_cycle_count(argv[1]);
        if (!parsed) {
            // At most 40 characters of the argument are echoed, which keeps the message well
            // inside the buffer of say.
            say(platform, "ERROR: cycle count %.40s is out of range\n", argv[1]);
            print_usage(platform);
            return kExitBadArgument;
        }
        if (*parsed < 0) {
            say(platform, "ERROR: cycle count %d is negative\n", *parsed);
            print_usage(platform);
            return kExitBadArgument;
        }
        cycles = *parsed;
    }

    if (FindHidDevice(platform) != kFound) {
        say(platform, "ERROR: device not found!\n");
        close_device(platform);
        return 0;
    }
    say(platform, "SUCCESS: device found!\n");
    if (cycles == 0) {
        close_device(platform);
        return 0;
    }

    std::int64_t send_ticks = 0;
    std::int64_t receive_ticks = 0;
    const std::int64_t frequency = platform.performance_frequency();
    say(platform, "HID REPORT SIZE: %d\n", static_cast<int>(kPayloadSize));
    platform.seed_random(static_cast<unsigned>(platform.time_now()));

    bool all_echoed = true;
    // `done` advances only after a matching echo, so it counts verified cycles.
    for (std::int32_t done = 0; done < cycles;) {
        build_report(platform, output);
        if (WriteReport(platform, hidHandle, output.data(), kReportSize, send_ticks) != 0) {
            say(platform, "WriteReport Error\n");
            all_echoed = false;
            break;
        }
        if (ReadReport(platform, hidHandle, input.data(), kReportSize, receive_ticks) != 0) {
            // Carry on: the compare below sees whatever the buffer still holds.
            say(platform, "ReadReport Error\n");
        }
        // Byte 0, the report identifier, is left out; the marker and the 4094 random bytes must
        // match.
        if (!std::equal(output.begin() + 1, output.end(), input.begin() + 1)) {
            say(platform, "CHECK ERROR!\n");
            all_echoed = false;
            break;
        }
        ++done;
        // The carriage return puts the next count over this one on the same console line.
        say(platform, "\b%d cycles tested\r", done);
    }

    if (all_echoed) {
        // Widened before multiplying: from 524417 cycles on, the product no longer fits an int32.
        const std::int64_t bytes = std::int64_t{cycles} * kPayloadSize;
        say(platform, "SEND OK!\nSET REPORT Speed: %fKB/s\n", kilobytes_per_second(bytes, send_ticks, frequency));
        say(platform, "RECEIVE OK!\nGET REPORT Speed: %fKB/s\n",
            kilobytes_per_second(bytes, receive_ticks, frequency));
    }
    close_device(platform);
    // Reached after a passed or failed test alike; the earlier returns do not wait for a key.
    platform.pause();
    return 0;
}

}  // namespace trelvan::hidloop
