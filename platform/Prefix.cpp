#include "platform/Prefix.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <system_error>

namespace prefix {
namespace {

std::filesystem::path ChosenRoot()
{
    const char* chosen = std::getenv("ARDEVO_PREFIX");
    if (chosen != nullptr && *chosen != '\0')
        return chosen;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : ".") / ".ardevo";
}

void EnsureDirectory(const std::filesystem::path& dir)
{
    std::error_code ignored;
    std::filesystem::create_directories(dir.parent_path(), ignored);
    ::mkdir(dir.c_str(), 0700);
}

bool StartsWithNoCase(std::string_view text, std::string_view head)
{
    if (text.size() < head.size())
        return false;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(head[i])))
            return false;
    }
    return true;
}

}  // namespace

std::filesystem::path Root()
{
    const std::filesystem::path root = ChosenRoot();
    EnsureDirectory(root);
    return root;
}

std::filesystem::path DosDevices()
{
    return Root() / "dosdevices";
}

std::filesystem::path DriveC()
{
    const std::filesystem::path drive = Root() / "drive_c";
    EnsureDirectory(drive);
    return drive;
}

std::optional<std::filesystem::path> MapWindowsPath(std::string_view windowsPath)
{
    if (!StartsWithNoCase(windowsPath, "C:\\"))
        return std::nullopt;
    std::string rest(windowsPath.substr(3));
    for (char& c : rest) {
        if (c == '\\')
            c = '/';
    }
    return DriveC() / rest;
}

std::filesystem::path ComEntry(int number)
{
    return DosDevices() / ("COM" + std::to_string(number));
}

std::optional<std::filesystem::path> ResolveDeviceName(std::string_view deviceName)
{
    constexpr std::string_view kDevicePrefix = "\\\\.\\COM";
    if (!StartsWithNoCase(deviceName, kDevicePrefix))
        return std::nullopt;
    const std::string_view digits = deviceName.substr(kDevicePrefix.size());
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const std::filesystem::path entry = ComEntry(std::stoi(std::string(digits)));
    std::error_code error;
    if (!std::filesystem::is_symlink(entry, error))
        return std::nullopt;
    std::filesystem::path target = std::filesystem::read_symlink(entry, error);
    if (error)
        return std::nullopt;
    if (target.is_relative())
        target = entry.parent_path() / target;
    return target;
}

}  // namespace prefix
