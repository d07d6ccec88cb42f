// The platform services hidloop runs on, one virtual operation per platform call.
//
// The search and the loopback test (hidloop.h) are written once against this
// interface. Each operation mirrors one Windows call (SetupAPI, HID.DLL,
// kernel32, the C library); the Windows backend forwards to those calls, the
// POSIX backend maps them onto hidapi, and the tests script a fake.
//
// The records below have the layout of their Windows counterparts on the build
// target: the Windows backend checks that with static_assert and hands them to
// the API unchanged. Their size fields hold the values the API expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trelvan::hidloop {

// A kernel object handle (HANDLE, HDEVINFO). 0 is "no handle".
using Handle = std::uintptr_t;
// What CreateFileA and SetupDiGetClassDevsA return on failure (INVALID_HANDLE_VALUE).
inline constexpr Handle kInvalidHandle = static_cast<Handle>(-1);

// Windows packs the SetupAPI records to 1 byte on 32-bit targets and to 8 on 64-bit ones.
#if defined(_WIN32) && !defined(_WIN64)
#pragma pack(push, 1)
#else
#pragma pack(push, 8)
#endif

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};

// SP_DEVICE_INTERFACE_DATA.
struct InterfaceData {
    std::uint32_t cb_size;
    Guid interface_class_guid;
    std::uint32_t flags;
    std::uintptr_t reserved;
};

// Fixed part of SP_DEVICE_INTERFACE_DETAIL_DATA_A; the zero-terminated path runs on past it.
struct DetailHeader {
    std::uint32_t cb_size;
    char device_path[1];
};

#pragma pack(pop)

// HIDD_ATTRIBUTES (packed to 4).
struct Attributes {
    std::uint32_t size;
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::uint16_t version_number;
};

// The values the size fields carry: the records' own sizes on this target.
inline constexpr std::uint32_t kInterfaceDataSize = sizeof(InterfaceData);
inline constexpr std::uint32_t kDetailFixedSize = sizeof(DetailHeader);
inline constexpr std::uint32_t kAttributesSize = sizeof(Attributes);
inline constexpr std::size_t kDevicePathOffset = offsetof(DetailHeader, device_path);

static_assert(kDevicePathOffset == 4);
static_assert(kAttributesSize == 12);
static_assert(sizeof(Guid) == 16);
#if defined(_WIN32) && !defined(_WIN64)
// The 32-bit layout the tool was first built for.
static_assert(kInterfaceDataSize == 28);
static_assert(kDetailFixedSize == 5);
#endif

class Platform {
public:
    virtual ~Platform() = default;

    // HidD_GetHidGuid.
    virtual void hid_guid(Guid &guid) = 0;
    // SetupDiGetClassDevsA(guid, no enumerator, no window, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // kInvalidHandle on failure.
    virtual Handle get_class_devs(const Guid &guid) = 0;
    // SetupDiEnumDeviceInterfaces(set, no device record, guid, index, data); false past the last one.
    virtual bool enum_device_interface(Handle set, const Guid &guid, std::int32_t index,
                                       InterfaceData &data) = 0;
    // SetupDiGetDeviceInterfaceDetailA with no buffer: stores the required size. Its result is not used.
    virtual void interface_detail_size(Handle set, InterfaceData &data, std::uint32_t &required) = 0;
    // SetupDiGetDeviceInterfaceDetailA into `detail`, which holds `size` bytes and starts with a DetailHeader.
    virtual bool interface_detail(Handle set, InterfaceData &data, std::uint8_t *detail,
                                  std::uint32_t size) = 0;
    // SetupDiDestroyDeviceInfoList.
    virtual void destroy_device_info_list(Handle set) = 0;

    // CreateFileA(path, read | write, share read | write, OPEN_EXISTING, synchronous); kInvalidHandle on failure.
    virtual Handle create_file(const char *path) = 0;
    // HidD_GetAttributes.
    virtual bool get_attributes(Handle device, Attributes &attributes) = 0;
    // HidD_GetProductString(device, buffer, length in bytes).
    virtual bool get_product_string(Handle device, void *buffer, std::uint32_t length) = 0;
    // WriteFile / ReadFile, one synchronous call each; true on success, the byte count is not reported.
    virtual bool write_file(Handle device, const std::uint8_t *buffer, std::uint32_t length) = 0;
    virtual bool read_file(Handle device, std::uint8_t *buffer, std::uint32_t length) = 0;
    // GetLastError.
    virtual std::uint32_t last_error() = 0;
    // CloseHandle.
    virtual void close_handle(Handle handle) = 0;

    // QueryPerformanceCounter / QueryPerformanceFrequency.
    virtual std::int64_t performance_counter() = 0;
    virtual std::int64_t performance_frequency() = 0;

    // time(nullptr), srand and rand of the C library.
    virtual std::int64_t time_now() = 0;
    virtual void seed_random(unsigned seed) = 0;
    virtual int random() = 0;

    // printf to standard output (the core formats, the backend writes).
    virtual void print(std::string_view text) = 0;
    // The final "wait for a key".
    virtual void pause() = 0;

    // How long one read may wait, for the usage text.
    virtual const char *read_bound() const { return "each read waits for its report, without a time limit"; }
};

}  // namespace trelvan::hidloop
