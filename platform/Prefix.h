#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// The directory that plays the Windows machine: $ARDEVO_PREFIX, or ~/.ardevo when that is unset
// or empty. Created with mode 0700 on first use.
namespace prefix {

std::filesystem::path Root();

// dosdevices/: one symbolic link per COM name (not created here).
std::filesystem::path DosDevices();

// drive_c/: the C: drive (created on first use).
std::filesystem::path DriveC();

// "C:\CmuxLog.txt" -> drive_c/CmuxLog.txt. Only names on drive C: are mapped.
std::optional<std::filesystem::path> MapWindowsPath(std::string_view windowsPath);

// "\\.\COM3" -> the target of dosdevices/COM3; nothing when the name is no COM device name
// or has no entry.
std::optional<std::filesystem::path> ResolveDeviceName(std::string_view deviceName);

// The entry dosdevices/COMn itself.
std::filesystem::path ComEntry(int number);

}  // namespace prefix
