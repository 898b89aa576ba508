/*
 * Builds a port's COM name, its device name and its dosdevices entry from a number, and reads
 * numbers back from names. Each reader follows its own rule. HasPrefix and IsName need "COM" in
 * capitals. NumberOf and LeadingNumberOf skip the first three characters without looking at them
 * and convert with StrToInt, so bad text throws. DeviceNumber, used only by ResolveDeviceName,
 * takes "com" in any case and one to three digits, then ResolveDeviceName follows that number's
 * entry to its symlink target.
 */
#include "platform/ComName.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include "platform/Convert.h"
#include "platform/Prefix.h"

namespace com {
namespace {

constexpr std::string_view kPrefix = "COM";
constexpr std::string_view kDeviceNamespace = "\\\\.\\";
// Three digits cap a device number at 999.
constexpr std::size_t kMostDeviceDigits = 3;

bool IsDigit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool IsSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A name shorter than three characters gives an empty text, for example "CO" gives "".
std::string_view NumberText(std::string_view name)
{
    return name.substr(std::min(name.size(), kPrefix.size()));
}

// "\\.\com3" -> 3.
std::optional<int> DeviceNumber(std::string_view deviceName)
{
    if (!deviceName.starts_with(kDeviceNamespace))
        return std::nullopt;
    const std::string_view name = deviceName.substr(kDeviceNamespace.size());
    const std::string_view digits = NumberText(name);
    // "\\.\com042" passes and gives 42, while "\\.\COM1234" has four digits and "\\.\COMX" has
    // none, so both give nothing.
    if (!SameText(name.substr(0, kPrefix.size()), kPrefix) || digits.empty() || digits.size() > kMostDeviceDigits ||
        !std::all_of(digits.begin(), digits.end(), IsDigit))
        return std::nullopt;
    int number = 0;
    // The digits are checked and at most three, so the conversion cannot fail and its result needs
    // no check.
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return number;
}

}  // namespace

std::string Name(int number)
{
    return std::string(kPrefix) + std::to_string(number);
}

std::string DeviceName(int number)
{
    return std::string(kDeviceNamespace) + Name(number);
}

bool HasPrefix(std::string_view text)
{
    return text.starts_with(kPrefix);
}

bool IsName(std::string_view name)
{
    // "COM" alone, "COM3a" and "com3" are all refused.
    const std::string_view digits = NumberText(name);
    return HasPrefix(name) && !digits.empty() && std::all_of(digits.begin(), digits.end(), IsDigit);
}

int NumberOf(std::string_view name)
{
    return StrToInt(std::string(NumberText(name)));
}

std::int32_t LeadingNumberOf(std::string_view name)
{
    const std::string_view text = NumberText(name);
    std::size_t start = 0;
    // "COM 12abc" gives " 12abc". One blank is skipped, the digits stop before 'a', and StrToInt
    // reads "12".
    while (start < text.size() && IsSpace(text[start]))
        ++start;
    std::size_t end = start;
    if (end < text.size() && (text[end] == '+' || text[end] == '-'))
        ++end;
    const std::size_t digits = end;
    while (end < text.size() && IsDigit(text[end]))
        ++end;
    // "COM-" and "COMx" have no digits after the optional sign and give 0.
    if (end == digits)
        return 0;
    // Sign and digits: StrToInt refuses a number beyond 32 bits.
    return StrToInt(std::string(text.substr(start, end - start)));
}

std::filesystem::path Entry(int number)
{
    return prefix::DosDevices() / Name(number);
}

std::filesystem::path EntryOfDevice(std::string_view deviceName)
{
    // A name without "\\.\" is used as given, so "COM3" gives dosdevices/COM3.
    if (deviceName.starts_with(kDeviceNamespace))
        deviceName.remove_prefix(kDeviceNamespace.size());
    return prefix::DosDevices() / std::string(deviceName);
}

std::optional<std::filesystem::path> ResolveDeviceName(std::string_view deviceName)
{
    const std::optional<int> number = DeviceNumber(deviceName);
    if (!number)
        return std::nullopt;
    const std::filesystem::path entry = Entry(*number);
    std::error_code error;
    // A missing entry and an entry that is no symlink both give nothing.
    if (!std::filesystem::is_symlink(entry, error))
        return std::nullopt;
    std::filesystem::path target = std::filesystem::read_symlink(entry, error);
    if (error)
        return std::nullopt;
    // A relative target such as "ttyS0" becomes dosdevices/ttyS0, without normalizing.
    if (target.is_relative())
        target = entry.parent_path() / target;
    return target;
}

}  // namespace com
