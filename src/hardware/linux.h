#pragma once
// The hardware report on Linux, from /sys, /proc and /etc without administrator rights where
// possible.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "basis/aufgaben.h"
#include "basis/ergebnis.h"
#include "basis/json.h"
#include "hardware/bericht.h"

namespace quenza::hardware {

using SmartLog = std::array<std::uint8_t, 512>;
// Reads the SMART / Health log of one NVMe controller device within the given time, or nothing.
using SmartLeser = std::function<std::optional<SmartLog>(const std::string& geraet,
                                                         std::chrono::milliseconds zeit)>;

struct LinuxQuellen {
  // The folder that holds sys/, proc/, etc/ and dev/; tests put a fixture tree here.
  std::string wurzel = "/";
  SmartLeser smart;  // empty: the kernel's NVMe admin command
};

inline constexpr std::chrono::seconds kSammelFrist{30};

// The report, bounded by 30 seconds; fails only when `ktx` is cancelled.
basis::Ergebnis<Bericht> SammleLinuxBericht(const basis::Kontext& ktx,
                                            const LinuxQuellen& quellen = {});
// The same as the generic object the platform hands on.
basis::Ergebnis<basis::Json> SammleLinux(const basis::Kontext& ktx);

// NVMe admin "get log page" 02h through the kernel's NVMe ioctl.
std::optional<SmartLog> SmartPerIoctl(const std::string& geraet, std::chrono::milliseconds zeit);

// One memory device record (SMBIOS structure type 17, as in /sys/firmware/dmi/entries/17-*/raw);
// nothing for an empty slot or a broken record.
std::optional<Modul> SpeichermodulAusSmbios(std::span<const std::uint8_t> roh);

// The group of an hwmon reading named "<chip> <label>".
std::string hwmonGruppe(std::string_view name);

}  // namespace quenza::hardware
