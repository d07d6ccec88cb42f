// hidloop: finds the USB HID test device and measures how fast it echoes 4096-byte reports.
//
// Sequence of use: run() is the whole program. It converts the cycle count,
// calls FindHidDevice, and on success sends `cycles` output reports, reads each
// echo back, compares it and prints the speed of both directions. Everything is
// reached through a Platform (platform.h), so the same code runs on Windows,
// on hidapi and against the test fake.
#pragma once

#include <cstdint>
#include <optional>

#include "hidloop/platform.h"

namespace trelvan::hidloop {

// The test device.
inline constexpr std::uint16_t TARGET_VID = 0x1235;
inline constexpr std::uint16_t TARGET_PID = 0xABCD;

// Result codes of FindHidDevice, WriteReport and ReadReport.
inline constexpr int kFound = 0;
inline constexpr int kNotFound = 1;
inline constexpr int kFailed = 0xFFFF;

// Discovery limits.
inline constexpr std::int32_t kMaxInterfaces = 128;
inline constexpr std::uint32_t kDetailBufferSize = 4096;
inline constexpr std::uint32_t kProductStringSize = 1024;

// The report: identifier 2, marker 0x5A, 4094 random bytes; 4095 payload bytes are counted.
inline constexpr std::uint32_t kReportSize = 4096;
inline constexpr std::uint32_t kPayloadSize = kReportSize - 1;
inline constexpr std::uint8_t kReportId = 0x02;
inline constexpr std::uint8_t kMarker = 0x5A;

// The process-wide device handle: 0 when empty. FindHidDevice sets it, run() closes it.
extern Handle hidHandle;

// Looks for the first interface (of at most 128) whose attributes carry
// TARGET_VID and TARGET_PID and which yields its product string, and opens it
// into hidHandle. Returns kFound, kNotFound, or kFailed when the platform gave no
// interface list, a detail record needed more than 4096 bytes or failed to
// read, or a matching device refused its product string. After a refused
// product string the search goes on: a later match still ends up open in
// hidHandle although the result stays kFailed; the caller closes it.
int FindHidDevice(Platform &platform);

// One synchronous write (read) of `length` bytes. Returns 0 or kFailed; on
// failure the platform's error code is fetched and dropped. `ticks` grows by the
// counter ticks of the write (read) call alone; a failed write adds nothing, a
// failed read still adds its time.
int WriteReport(Platform &platform, Handle device, const std::uint8_t *buffer, std::uint32_t length,
                std::int64_t &ticks);
int ReadReport(Platform &platform, Handle device, std::uint8_t *buffer, std::uint32_t length,
               std::int64_t &ticks);

// The cycle count of the command line, converted the way atoi does (leading
// white space, optional sign, decimal digits up to the first other character;
// no digits gives 0). Values outside the int32 range give nullopt instead of
// atoi's undefined result.
std::optional<std::int32_t> parse_cycle_count(const char *text);

// Exit status of a cycle count the tool cannot run (negative, or beyond the
// int32 range).
inline constexpr int kExitBadArgument = 2;

// The whole tool; returns its exit status. 0 on every path of the search and
// the test, a missing device or a failed test included (standard output tells
// which); kExitBadArgument after the error line and the usage text when the
// cycle count cannot be run, before any device is looked for.
int run(Platform &platform, int argc, const char *const argv[]);

}  // namespace trelvan::hidloop
