#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

// The registry hive as text in the REGEDIT4 format: read into keys and values, written back.
namespace hive {

// Value types as the registry numbers them.
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegExpandSz = 2;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegDword = 4;

struct Value {
    std::string name;
    std::uint32_t type;
    std::string data;  // the raw bytes; a REG_SZ written here ends with one NUL
};

struct Key {
    std::string path;  // with the root, as first created
    std::vector<Value> values;
};

using Hive = std::vector<Key>;

// The key or the value of that name; null when there is none.
Key* FindKey(Hive& hive, std::string_view path);
const Key* FindKey(const Hive& hive, std::string_view path);
Value* FindValue(std::vector<Value>& values, std::string_view name);
const Value* FindValue(const std::vector<Value>& values, std::string_view name);

// Reads a hive; an empty text is an empty hive. Accepts LF and CRLF line ends, blanks and tabs
// around a line, blank lines and comment lines (starting with ';') anywhere. A text that does not
// parse raises ERegistryException naming the file and the line.
Hive ParseHive(std::istream& in, const std::string& file);

// The hive as text with LF line ends, without comments; what ParseHive reads back as the same hive.
std::string FormatHive(const Hive& hive);

}  // namespace hive
