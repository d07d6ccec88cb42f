// Windows backend: each operation is the one SetupAPI, HID.DLL, kernel32 or C library call it names.
#include "hidloop/system_platform.h"

#include <windows.h>
#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace trelvan::hidloop {
namespace {

// Our records are copied to and from the API's own, so they must have the same layout.
static_assert(sizeof(Guid) == sizeof(GUID));
// with_native copies sizeof(Native) bytes in both directions, so a smaller record of ours would be
// overrun and a shifted field would be read as another one.
static_assert(sizeof(InterfaceData) == sizeof(SP_DEVICE_INTERFACE_DATA));
static_assert(offsetof(InterfaceData, flags) == offsetof(SP_DEVICE_INTERFACE_DATA, Flags));
static_assert(offsetof(InterfaceData, reserved) == offsetof(SP_DEVICE_INTERFACE_DATA, Reserved));
static_assert(sizeof(DetailHeader) == sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
static_assert(offsetof(DetailHeader, device_path) == offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
static_assert(sizeof(Attributes) == sizeof(HIDD_ATTRIBUTES));
static_assert(offsetof(Attributes, product_id) == offsetof(HIDD_ATTRIBUTES, ProductID));
#ifndef _WIN64
// The 32-bit sizes by field: 4 + 16 + 4 + 4 = 28 for the interface record, a 4-byte size plus one
// char packed to 5 for the detail, and 4 + 3 * 2 plus 2 bytes of padding = 12 for the attributes.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
static_assert(sizeof(HIDD_ATTRIBUTES) == 12);
#endif

HANDLE to_native(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
Handle from_native(HANDLE handle) { return reinterpret_cast<Handle>(handle); }

// Copies the bytes instead of casting the reference, since the two structs are unrelated types to
// the compiler.
GUID to_native(const Guid &guid) {
    GUID native;
    std::memcpy(&native, &guid, sizeof native);
    return native;
}

// Runs `call` on a copy of `record` in its SetupAPI/HID type and copies the result back.
template <typename Native, typename Record, typename Call>
auto with_native(Record &record, Call call) {
    Native native;
    // Copying in first carries the caller's size field to the API, which refuses a record whose
    // size is not set.
    std::memcpy(&native, &record, sizeof native);
    const auto result = call(native);
    // Done on failure too, so the caller sees whatever the API left in the record. The call must
    // return a value, because result is held across this copy.
    std::memcpy(&record, &native, sizeof native);
    return result;
}

// Keeps no state of its own: sets and devices live behind the handles Windows returns, and the
// caller must give each back through destroy_device_info_list or close_handle.
class WindowsPlatform final : public Platform {
public:
    void hid_guid(Guid &guid) override {
        GUID native;
        HidD_GetHidGuid(&native);
        std::memcpy(&guid, &native, sizeof guid);
    }

    Handle get_class_devs(const Guid &guid) override {
        const GUID native = to_native(guid);
        // Restricts the set to interfaces of this class that are currently present. Failure comes
        // back as INVALID_HANDLE_VALUE, whose bits from_native preserves.
        return from_native(SetupDiGetClassDevsA(&native, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    }

    bool enum_device_interface(Handle set, const Guid &guid, std::int32_t index, InterfaceData &data) override {
        const GUID native_guid = to_native(guid);
        return with_native<SP_DEVICE_INTERFACE_DATA>(data, [&](SP_DEVICE_INTERFACE_DATA &native) {
            // FALSE covers both the end of the list and an error, so the caller cannot tell them
            // apart from the result alone.
            return SetupDiEnumDeviceInterfaces(to_native(set), nullptr, &native_guid, static_cast<DWORD>(index),
                                               &native) != FALSE;
        });
    }

    void interface_detail_size(Handle set, InterfaceData &data, std::uint32_t &required) override {
        // Starts from the caller's value, so required is unchanged if the API never writes a size.
        DWORD size = required;
        with_native<SP_DEVICE_INTERFACE_DATA>(data, [&](SP_DEVICE_INTERFACE_DATA &native) {
            // With no buffer and length 0 this call is expected to fail for lack of space while
            // still storing the needed size, which is why its result is dropped.
            return SetupDiGetDeviceInterfaceDetailA(to_native(set), &native, nullptr, 0, &size, nullptr);
        });
        required = size;
    }

    bool interface_detail(Handle set, InterfaceData &data, std::uint8_t *detail, std::uint32_t size) override {
        DWORD returned = 0;
        return with_native<SP_DEVICE_INTERFACE_DATA>(data, [&](SP_DEVICE_INTERFACE_DATA &native) {
            // The caller must already have written the fixed header size into the first bytes of
            // detail; size, by contrast, is the length of the whole buffer, path included.
            return SetupDiGetDeviceInterfaceDetailA(to_native(set), &native,
                                                    reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(detail),
                                                    size, &returned, nullptr) != FALSE;
        });
    }

    void destroy_device_info_list(Handle set) override { SetupDiDestroyDeviceInfoList(to_native(set)); }

    Handle create_file(const char *path) override {
        // Sharing both ways lets several handles to one device exist at once. Flags of 0 open it
        // for synchronous I/O, which is what allows the null OVERLAPPED pointers in write_file and
        // read_file.
        return from_native(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
    }

    bool get_attributes(Handle device, Attributes &attributes) override {
        return with_native<HIDD_ATTRIBUTES>(attributes, [&](HIDD_ATTRIBUTES &native) {
            return HidD_GetAttributes(to_native(device), &native) != FALSE;
        });
    }

    bool get_product_string(Handle device, void *buffer, std::uint32_t length) override {
        // length is in bytes, not characters, and the string arrives as 2-byte UTF-16 units.
        return HidD_GetProductString(to_native(device), buffer, length) != FALSE;
    }

    bool write_file(Handle device, const std::uint8_t *buffer, std::uint32_t length) override {
        // The count is not used, but WriteFile requires somewhere to store it when no OVERLAPPED
        // is given; ReadFile below has the same rule.
        DWORD written = 0;
        return WriteFile(to_native(device), buffer, length, &written, nullptr) != FALSE;
    }

    bool read_file(Handle device, std::uint8_t *buffer, std::uint32_t length) override {
        DWORD read = 0;
        return ReadFile(to_native(device), buffer, length, &read, nullptr) != FALSE;
    }

    // The code is kept per thread and later API calls may overwrite it, so it has to be fetched
    // right after the failing call.
    std::uint32_t last_error() override { return GetLastError(); }

    void close_handle(Handle handle) override { CloseHandle(to_native(handle)); }

    // Only differences between two readings mean anything; divided by performance_frequency they
    // give seconds.
    std::int64_t performance_counter() override {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return now.QuadPart;
    }
    std::int64_t performance_frequency() override {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return frequency.QuadPart;
    }

    std::int64_t time_now() override { return static_cast<std::int64_t>(std::time(nullptr)); }
    void seed_random(unsigned seed) override { std::srand(seed); }
    int random() override { return std::rand(); }

    void print(std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    // The shell command prints its own prompt and blocks until a key is pressed.
    void pause() override { std::system("pause"); }
};

}  // namespace

// The object is built on the first call, and every later call returns the same one.
Platform &system_platform() {
    static WindowsPlatform platform;
    return platform;
}

}  // namespace trelvan::hidloop
