/*
 * Finds the prefix directory, creates it and drive_c on demand, maps C: paths into drive_c, and
 * checks the prefix's three directories before a program uses them. Root, DriveC and
 * MapWindowsPath create directories as they go. DosDevices creates only the root. CheckPrivacy
 * goes through ChosenRoot and so creates nothing: it reports on whatever already stands there.
 */
#include "platform/Prefix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/Convert.h"
#include "platform/Diagnostics.h"

namespace prefix {
namespace {

constexpr char kDriveCName[] = "drive_c";
constexpr char kDosDevicesName[] = "dosdevices";

std::filesystem::path ChosenRoot()
{
    const char* chosen = std::getenv("ARDEVO_PREFIX");
    if (chosen != nullptr && *chosen != '\0')
        return chosen;
    const char* home = std::getenv("HOME");
    // With HOME unset as well, the prefix is ".ardevo" under the current working directory.
    return std::filesystem::path(home != nullptr ? home : ".") / ".ardevo";
}

constexpr mode_t kPrivateMode = 0700;

// Checks one directory; a line for repaired when it was set back to 0700, else nothing. Returns
// the refusal, empty when the directory may be used.
std::string CheckDirectory(const std::filesystem::path& dir, std::vector<std::string>& repaired)
{
    const std::string name = dir.string() + ": ";
    struct stat info {};
    if (::stat(dir.c_str(), &info) == -1)
        return errno == ENOENT ? std::string() : name + std::strerror(errno) + "; not used";
    if (!S_ISDIR(info.st_mode))
        return name + "not a directory; not used";
    // stat follows a symbolic link, so these checks apply to the directory that a link at this
    // name points to.
    if (info.st_uid != ::geteuid())
        return name + "owned by another user (uid " + std::to_string(info.st_uid) + "); not used";
    // Only write access for group or others is repaired; read and search bits for them are left as
    // they are.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return {};
    if (::chmod(dir.c_str(), kPrivateMode) == -1)
        return name + "group or others could write to it, and its mode cannot be set back to 0700: " +
               std::strerror(errno) + "; not used";
    repaired.push_back(name + "group or others could write to it; mode set back to 0700");
    return {};
}

}  // namespace

void EnsureDirectory(const std::filesystem::path& dir)
{
    std::error_code ignored;
    // Errors are ignored here and from mkdir: an existing directory makes mkdir fail and leaves
    // its mode unchanged, which only CheckPrivacy looks at.
    std::filesystem::create_directories(dir.parent_path(), ignored);
    ::mkdir(dir.c_str(), kPrivateMode);
}

std::filesystem::path Root()
{
    const std::filesystem::path root = ChosenRoot();
    EnsureDirectory(root);
    return root;
}

std::filesystem::path DosDevices()
{
    return Root() / kDosDevicesName;
}

std::filesystem::path DriveC()
{
    const std::filesystem::path drive = Root() / kDriveCName;
    EnsureDirectory(drive);
    return drive;
}

std::optional<std::filesystem::path> MapWindowsPath(std::string_view windowsPath)
{
    // A name shorter than three characters cannot match. For example, "C:\Logs\a.txt" leaves
    // "Logs\a.txt", which becomes drive_c/Logs/a.txt.
    if (!SameText(windowsPath.substr(0, 3), "C:\\"))
        return std::nullopt;
    std::string rest(windowsPath.substr(3));
    for (char& c : rest) {
        if (c == '\\')
            c = '/';
    }
    return DriveC() / rest;
}

PrivacyCheck CheckPrivacy()
{
    const std::filesystem::path root = ChosenRoot();
    PrivacyCheck check;
    // The root comes first. The loop stops at the first refusal, so lines for directories repaired
    // before it are still kept in repaired.
    for (const std::filesystem::path& dir : {root, root / kDriveCName, root / kDosDevicesName}) {
        check.refusal = CheckDirectory(dir, check.repaired);
        if (!check.refusal.empty())
            break;
    }
    return check;
}

bool ReportPrivacy()
{
    const PrivacyCheck check = CheckPrivacy();
    for (const std::string& line : check.repaired)
        WriteDiagnostic(line);
    if (!check.refusal.empty())
        WriteDiagnostic(check.refusal);
    return check.refusal.empty();
}

}  // namespace prefix
