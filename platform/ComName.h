#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// COM names: "COM" and a number. A port's name, the device name that opens it ("\\.\COM3") and
// its entry dosdevices/COMn in the prefix are made here, and names are read back into numbers
// here, each reader with the rule its caller needs.
namespace com {

// The item of a virtual port's list that stands for no port; it is no COM name.
inline constexpr char kNotUsed[] = "not used";

// 3 -> "COM3".
std::string Name(int number);

// 3 -> "\\.\COM3", the name that the serial link opens.
std::string DeviceName(int number);

// Whether the text starts with "COM", in capitals.
bool HasPrefix(std::string_view text);

// "COM" in capitals and one or more decimal digits, nothing else: a name as dosdevices/ holds it.
bool IsName(std::string_view name);

// The number of a name: what follows its first three characters (which are not looked at),
// converted with StrToInt, so a text that is no number raises EConvertError with its message.
int NumberOf(std::string_view name);

// The integer that the text after the first three characters starts with: leading blanks and one
// sign are taken, then decimal digits up to the first other character. 0 without digits there and
// for a text of three characters or fewer; a number beyond 32 bits raises EConvertError as
// StrToInt does for a text that is no number.
std::int32_t LeadingNumberOf(std::string_view name);

// The entry dosdevices/COMn.
std::filesystem::path Entry(int number);

// The entry that a device name names: "\\.\COM3" -> dosdevices/COM3. What follows "\\.\" is taken
// as it stands, so that an error can show the entry that is missing.
std::filesystem::path EntryOfDevice(std::string_view deviceName);

// "\\.\COM3" -> the target of dosdevices/COM3 (relative targets taken from dosdevices/). "COM" may
// be written in any case, as Windows reads device names, and the number has one to three digits.
// Nothing when the name is no such device name or has no entry.
std::optional<std::filesystem::path> ResolveDeviceName(std::string_view deviceName);

}  // namespace com
