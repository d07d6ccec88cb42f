// hidapi (hidraw) backend: the SetupAPI enumeration becomes one hid_enumerate list,
// handles are hid_device pointers, and every read is bounded by kReadTimeoutMs.
#include "hidloop/system_platform.h"

#include <hidapi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>
#include <vector>

namespace trelvan::hidloop {
namespace {

// A 4096-byte report takes 64 interrupt transfers at full speed (64 ms at one per
// millisecond); two seconds leaves ample room and still ends a run on a silent device.
#define HIDLOOP_READ_TIMEOUT_MS 2000
// Two steps are needed because # does not expand its operand: the outer macro expands the timeout
// first, giving "2000" where a single macro would give the macro's own name.
#define HIDLOOP_TEXT(x) HIDLOOP_TEXT_(x)
#define HIDLOOP_TEXT_(x) #x
constexpr int kReadTimeoutMs = HIDLOOP_READ_TIMEOUT_MS;

// The HID device-interface class {4D1E55B2-F16F-11CF-88CB-001111000030}; only passed back and forth here.
constexpr Guid kHidGuid{0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr Handle kDeviceSet = 1;

hid_device *device_of(Handle handle) { return reinterpret_cast<hid_device *>(handle); }

// Discovery works on a snapshot: get_class_devs fills paths_, the enumeration and detail calls
// look entries up by index, and destroy_device_info_list empties it. An open device needs only its
// handle, so it outlives the snapshot.
class HidapiPlatform final : public Platform {
public:
    void hid_guid(Guid &guid) override { guid = kHidGuid; }

    Handle get_class_devs(const Guid &) override {
        if (hid_init() != 0) return kInvalidHandle;
        paths_.clear();
        // Zero for both ids matches every vendor and product, so filtering is left to the caller.
        // An empty list still yields a set, and the enumeration then stops at index 0.
        hid_device_info *list = hid_enumerate(0, 0);
        for (const hid_device_info *info = list; info != nullptr; info = info->next) {
            // The string is copied because freeing the enumeration below also frees info->path.
            if (info->path != nullptr) paths_.emplace_back(info->path);
        }
        hid_free_enumeration(list);
        return kDeviceSet;
    }

    bool enum_device_interface(Handle set, const Guid &guid, std::int32_t index, InterfaceData &data) override {
        if (set != kDeviceSet || index < 0 || static_cast<std::size_t>(index) >= paths_.size()) return false;
        data.interface_class_guid = guid;
        data.flags = 1;  // SPINT_ACTIVE
        // The index travels in the record, and path_of reads it back in the detail calls.
        data.reserved = static_cast<std::uintptr_t>(index);
        return true;
    }

    void interface_detail_size(Handle set, InterfaceData &data, std::uint32_t &required) override {
        if (const std::string *path = path_of(set, data)) {
            // Counts the header before the path, the characters and the terminating zero:
            // "/dev/hidraw3" needs kDevicePathOffset + 13. For a record that path_of rejects, the
            // caller's value stays as it was.
            required = static_cast<std::uint32_t>(kDevicePathOffset + path->size() + 1);
        }
    }

    bool interface_detail(Handle set, InterfaceData &data, std::uint8_t *detail, std::uint32_t size) override {
        const std::string *path = path_of(set, data);
        if (path == nullptr || kDevicePathOffset + path->size() + 1 > size) return false;
        std::memcpy(detail + kDevicePathOffset, path->c_str(), path->size() + 1);
        return true;
    }

    void destroy_device_info_list(Handle) override { paths_.clear(); }

    Handle create_file(const char *path) override {
        hid_device *device = hid_open_path(path);
        // hidapi reports failure as a null pointer, which becomes kInvalidHandle so that callers
        // test for one value on both platforms.
        return device != nullptr ? reinterpret_cast<Handle>(device) : kInvalidHandle;
    }

    bool get_attributes(Handle device, Attributes &attributes) override {
        // The info belongs to the open device and must not be freed here; its fields are copied
        // out while the handle is valid.
        const hid_device_info *info = hid_get_device_info(device_of(device));
        if (info == nullptr) return false;
        attributes.vendor_id = info->vendor_id;
        attributes.product_id = info->product_id;
        attributes.version_number = info->release_number;
        return true;
    }

    bool get_product_string(Handle device, void *buffer, std::uint32_t length) override {
        wchar_t text[kProductChars];
        // length is in bytes but hidapi counts wchar_t, which takes 4 bytes on Linux: a 1024-byte
        // buffer gives 256 characters, just what text holds.
        const std::size_t chars = std::min<std::size_t>(length / sizeof(wchar_t), kProductChars);
        if (chars == 0 || hid_get_product_string(device_of(device), text, chars) != 0) return false;
        std::memcpy(buffer, text, chars * sizeof(wchar_t));
        return true;
    }

    bool write_file(Handle device, const std::uint8_t *buffer, std::uint32_t length) override {
        return hid_write(device_of(device), buffer, length) >= 0;
    }

    bool read_file(Handle device, std::uint8_t *buffer, std::uint32_t length) override {
        // 0 bytes means the bound ran out: a failed read like any other.
        return hid_read_timeout(device_of(device), buffer, length, kReadTimeoutMs) > 0;
    }

    std::uint32_t last_error() override { return static_cast<std::uint32_t>(errno); }

    void close_handle(Handle handle) override { hid_close(device_of(handle)); }

    std::int64_t performance_counter() override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The seconds are widened before multiplying, so the product is 64-bit even where time_t
        // is 32-bit: 2 s and 5 ns give 2'000'000'005. The monotonic clock keeps intervals free of
        // wall-clock changes.
        return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
    }
    std::int64_t performance_frequency() override { return 1'000'000'000; }

    std::int64_t time_now() override { return static_cast<std::int64_t>(std::time(nullptr)); }
    void seed_random(unsigned seed) override { std::srand(seed); }
    int random() override { return std::rand(); }

    void print(std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        // Progress lines end in a carriage return, not a newline, so without the flush they could
        // sit in the buffer.
        std::fflush(stdout);
    }

    // Only an interactive run waits: a script or CI job must never block on stdin.
    void pause() override {
        if (isatty(STDIN_FILENO) == 0) return;
        print("Press Enter to continue . . . ");
        // Consumes the whole line, and stops at end of input too. c is an int because EOF lies
        // outside the range of character values.
        for (int c = std::getchar(); c != '\n' && c != EOF; c = std::getchar()) {
        }
    }

    const char *read_bound() const override {
        return "each read waits at most " HIDLOOP_TEXT(HIDLOOP_READ_TIMEOUT_MS) " ms; one that times out is a ReadReport Error";
    }

private:
    static constexpr std::size_t kProductChars = 256;

    // The one check of set and index for both detail calls. The pointer is into paths_, so it
    // holds only until the list is next cleared or refilled.
    const std::string *path_of(Handle set, const InterfaceData &data) const {
        if (set != kDeviceSet || data.reserved >= paths_.size()) return nullptr;
        return &paths_[data.reserved];
    }

    std::vector<std::string> paths_;
};

}  // namespace

Platform &system_platform() {
    static HidapiPlatform platform;
    return platform;
}

}  // namespace trelvan::hidloop
