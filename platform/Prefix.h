#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The directory that plays the Windows machine: $ARDEVO_PREFIX, or ~/.ardevo when that is unset
// or empty. Created with mode 0700 on first use.
namespace prefix {

std::filesystem::path Root();

// Makes dir, and the directories above it that are missing, when it does not exist; dir itself
// with mode 0700, whatever the umask.
void EnsureDirectory(const std::filesystem::path& dir);

// dosdevices/: one symbolic link per COM name (not created here).
std::filesystem::path DosDevices();

// drive_c/: the C: drive (created on first use).
std::filesystem::path DriveC();

// "C:\CmuxLog.txt" -> drive_c/CmuxLog.txt. Only names on drive C: are mapped.
std::optional<std::filesystem::path> MapWindowsPath(std::string_view windowsPath);

// The prefix, drive_c/ and dosdevices/ hold the ports' data and names, so each that exists must
// be the user's own directory: one that is no directory, or that another user owns, makes the
// prefix unusable; one that group or others may write is set back to mode 0700.
struct PrivacyCheck {
    std::vector<std::string> repaired;  // one line per directory set back to 0700
    std::string refusal;                // why the prefix must not be used; empty when it may
};
PrivacyCheck CheckPrivacy();

// CheckPrivacy at a program's start, its lines written to standard error; false when the program
// must end.
bool ReportPrivacy();

}  // namespace prefix
