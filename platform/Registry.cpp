#include "platform/Registry.h"

#include "platform/Prefix.h"
#include "platform/SysError.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

const std::string kHeader = "REGEDIT4";
const std::string kRoot = "HKEY_LOCAL_MACHINE";
const std::string kSerialcommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
const std::string kHiveName = "system.reg";
const std::string kLockName = "system.reg.lock";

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

bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string KeyPath(const std::string& key)
{
    const std::size_t start = key.find_first_not_of('\\');
    return start == std::string::npos ? std::string() : key.substr(start);
}

std::string FullPath(const std::string& key)
{
    return kRoot + "\\" + KeyPath(key);
}

bool IsSerialcomm(const std::string& key)
{
    return SameText(KeyPath(key), kSerialcommKey);
}

std::filesystem::path HivePath()
{
    return prefix::Root() / kHiveName;
}

// ---- Reading the file ----

class HiveParser {
public:
    explicit HiveParser(std::string file) : file_(std::move(file)) {}

    Hive Parse(std::istream& in);

private:
    [[noreturn]] void Fail(const std::string& reason) const
    {
        throw ERegistryException("Cannot parse " + file_ + ", line " + std::to_string(lineNumber_) + ": " + reason);
    }

    bool NextLine(std::istream& in, std::string& line);
    void ParseValue(std::istream& in, std::string line, Key& key);
    std::string ParseQuoted(std::string_view text, std::size_t& pos) const;
    std::string ParseHexBytes(std::string_view text) const;
    std::uint32_t ParseHexNumber(std::string_view text, std::size_t maxDigits) const;

    std::string file_;
    int lineNumber_ = 0;
};

bool HiveParser::NextLine(std::istream& in, std::string& line)
{
    if (!std::getline(in, line))
        return false;
    ++lineNumber_;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

Hive HiveParser::Parse(std::istream& in)
{
    Hive hive;
    std::string line;
    if (!NextLine(in, line))
        return hive;
    if (line != kHeader)
        Fail("the first line is not " + kHeader);
    std::size_t current = 0;  // the key that the values below belong to
    while (NextLine(in, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        if (line.front() == '[') {
            if (line.size() < 3 || line.back() != ']')
                Fail("a key line must be [path]");
            const std::string path = line.substr(1, line.size() - 2);
            // A key named twice gathers its values in the place where it was named first.
            auto same = std::find_if(hive.begin(), hive.end(), [&](const Key& k) { return SameText(k.path, path); });
            current = static_cast<std::size_t>(same - hive.begin());
            if (same == hive.end())
                hive.push_back(Key{path, {}});
        } else if (line.front() == '"' || line.front() == '@') {
            if (hive.empty())
                Fail("a value before the first key");
            ParseValue(in, line, hive[current]);
        } else {
            Fail("neither a key nor a value");
        }
    }
    return hive;
}

void HiveParser::ParseValue(std::istream& in, std::string line, Key& key)
{
    std::size_t pos = 0;
    std::string name;
    if (line.front() == '@')
        pos = 1;
    else
        name = ParseQuoted(line, pos);
    if (pos >= line.size() || line[pos] != '=')
        Fail("'=' expected after the value name");
    ++pos;

    Value value{name, kRegSz, {}};
    const std::string_view rest = std::string_view(line).substr(pos);
    if (!rest.empty() && rest.front() == '"') {
        std::size_t end = pos;
        value.data = ParseQuoted(line, end) + '\0';
        if (end != line.size())
            Fail("text after the closing quote");
    } else if (rest.starts_with("dword:")) {
        const std::string_view digits = rest.substr(6);
        if (digits.size() != 8)
            Fail("dword: takes eight hex digits");
        const std::uint32_t number = ParseHexNumber(digits, 8);
        value.type = kRegDword;
        for (int i = 0; i < 4; ++i)
            value.data += static_cast<char>((number >> (8 * i)) & 0xFF);
    } else if (rest.starts_with("hex")) {
        std::string_view form = rest.substr(3);
        value.type = kRegBinary;
        if (form.starts_with("(")) {
            const std::size_t close = form.find(')');
            if (close == std::string_view::npos)
                Fail("hex( without )");
            value.type = ParseHexNumber(form.substr(1, close - 1), 8);
            form = form.substr(close + 1);
        }
        if (!form.starts_with(":"))
            Fail("':' expected after hex");
        std::string bytes(form.substr(1));
        // Long hex data goes on over lines that end with a backslash.
        while (!bytes.empty() && bytes.back() == '\\') {
            bytes.pop_back();
            std::string more;
            if (!NextLine(in, more))
                Fail("the hex data breaks off at the end of the file");
            bytes += more;
        }
        value.data = ParseHexBytes(bytes);
    } else {
        Fail("unknown kind of value data");
    }

    auto same = std::find_if(key.values.begin(), key.values.end(),
                             [&](const Value& v) { return SameText(v.name, value.name); });
    if (same == key.values.end()) {
        key.values.push_back(std::move(value));
    } else {
        same->type = value.type;
        same->data = std::move(value.data);
    }
}

std::string HiveParser::ParseQuoted(std::string_view text, std::size_t& pos) const
{
    if (pos >= text.size() || text[pos] != '"')
        Fail("'\"' expected");
    std::string result;
    for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c == '"') {
            ++pos;
            return result;
        }
        if (c == '\\') {
            if (++pos == text.size() || (text[pos] != '\\' && text[pos] != '"'))
                Fail("a backslash in quotes must be \\\\ or \\\"");
        }
        result += text[pos];
    }
    Fail("the closing quote is missing");
}

std::string HiveParser::ParseHexBytes(std::string_view text) const
{
    std::string compact;
    std::copy_if(text.begin(), text.end(), std::back_inserter(compact),
                 [](char c) { return c != ' ' && c != '\t'; });
    std::string bytes;
    if (compact.empty())
        return bytes;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = compact.find(',', start);
        const std::string_view token = std::string_view(compact).substr(start, comma - start);
        if (token.empty() || token.size() > 2)
            Fail("hex bytes must be two hex digits each, separated by commas");
        bytes += static_cast<char>(ParseHexNumber(token, 2));
        if (comma == std::string::npos)
            return bytes;
        start = comma + 1;
    }
}

std::uint32_t HiveParser::ParseHexNumber(std::string_view text, std::size_t maxDigits) const
{
    std::uint32_t number = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number, 16);
    if (text.empty() || text.size() > maxDigits || error != std::errc() || stop != end)
        Fail("a hex number expected");
    return number;
}

// A missing file is an empty hive.
Hive LoadHive()
{
    const std::filesystem::path path = HivePath();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code error;
        if (!std::filesystem::exists(path, error) && !error)
            return {};
        throw ERegistryException("Cannot read " + path.string());
    }
    Hive hive = HiveParser(path.string()).Parse(in);
    // A read that fails part way would pass for a shorter hive, and the next write would store it.
    if (in.bad())
        throw ERegistryException("Cannot read " + path.string());
    return hive;
}

// ---- Writing the file ----

std::string Quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + '"';
}

std::string HexBytes(const std::string& data)
{
    std::string out;
    char byte[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : ",%02x", static_cast<unsigned char>(data[i]));
        out += byte;
    }
    return out;
}

// A text that the quoted form can carry: one NUL at the end and no line break.
bool IsPlainText(const Value& value)
{
    return value.type == kRegSz && !value.data.empty() && value.data.find('\0') == value.data.size() - 1 &&
           value.data.find_first_of("\r\n") == std::string::npos;
}

std::string ValueData(const Value& value)
{
    if (IsPlainText(value))
        return Quoted(value.data.substr(0, value.data.size() - 1));
    if (value.type == kRegDword && value.data.size() == 4) {
        std::uint32_t number = 0;
        for (int i = 3; i >= 0; --i)
            number = (number << 8) | static_cast<unsigned char>(value.data[i]);
        char text[20];
        std::snprintf(text, sizeof text, "dword:%08x", number);
        return text;
    }
    if (value.type == kRegBinary)
        return "hex:" + HexBytes(value.data);
    char form[24];
    std::snprintf(form, sizeof form, "hex(%x):", value.type);
    return form + HexBytes(value.data);
}

std::string FormatHive(const Hive& hive)
{
    std::string out = kHeader + "\n";
    for (const Key& key : hive) {
        out += "\n[" + key.path + "]\n";
        for (const Value& value : key.values)
            out += (value.name.empty() ? std::string("@") : Quoted(value.name)) + "=" + ValueData(value) + "\n";
    }
    return out;
}

bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = RetryOnEintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
        if (written == -1)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The new file goes to a temporary name beside the hive and replaces it whole.
bool StoreHive(const Hive& hive)
{
    const std::filesystem::path root = prefix::Root();
    std::string temporary = (root / (kHiveName + ".XXXXXX")).string();
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.IsOpen())
        return false;
    const bool stored = WriteAll(file.Get(), FormatHive(hive)) && ::fsync(file.Get()) == 0 &&
                        ::close(file.Release()) == 0 && ::rename(temporary.c_str(), HivePath().c_str()) == 0;
    if (!stored) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is made durable; the new hive is in place even if this fails.
    UniqueFd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.IsOpen())
        ::fsync(directory.Get());
    return true;
}

bool HiveWritable()
{
    const std::filesystem::path root = prefix::Root();
    const std::filesystem::path hive = root / kHiveName;
    return ::access(root.c_str(), W_OK) == 0 && (::access(hive.c_str(), F_OK) != 0 || ::access(hive.c_str(), W_OK) == 0);
}

// Reads the hive afresh under the exclusive lock, lets the change edit it and stores the result.
// False when the hive cannot be written or the change declines; a file that does not parse raises
// and is left as it is.
bool UpdateHive(const std::function<bool(Hive&)>& change)
{
    if (!HiveWritable())
        return false;
    const std::filesystem::path lockPath = prefix::Root() / kLockName;
    UniqueFd lock(RetryOnEintr([&] { return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }));
    if (!lock.IsOpen() || RetryOnEintr([&] { return ::flock(lock.Get(), LOCK_EX); }) == -1)
        return false;
    Hive hive = LoadHive();
    return change(hive) && StoreHive(hive);
}

// A key exists when it has a section of its own or a key below it has one.
bool KeyExists(const Hive& hive, const std::string& fullPath)
{
    const std::string below = fullPath + "\\";
    return std::any_of(hive.begin(), hive.end(), [&](const Key& key) {
        return SameText(key.path, fullPath) ||
               (key.path.size() > below.size() && SameText(std::string_view(key.path).substr(0, below.size()), below));
    });
}

const Key* FindKey(const Hive& hive, const std::string& fullPath)
{
    auto found = std::find_if(hive.begin(), hive.end(), [&](const Key& key) { return SameText(key.path, fullPath); });
    return found == hive.end() ? nullptr : &*found;
}

// ---- The Serialcomm view of dosdevices/ ----

bool IsComName(const std::string& name)
{
    return name.size() > 3 && name.compare(0, 3, "COM") == 0 &&
           std::all_of(name.begin() + 3, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::vector<Value> SerialcommValues()
{
    const std::filesystem::path dir = prefix::DosDevices();
    std::error_code error;
    std::vector<std::filesystem::directory_entry> entries;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        entries.push_back(*it);
    if (error)
        throw ERegistryException("Cannot read " + dir.string());
    std::sort(entries.begin(), entries.end());

    std::vector<Value> values;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!IsComName(name) || !entry.is_symlink(error))
            continue;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error)
            values.push_back(Value{target.string(), kRegSz, name + '\0'});
    }
    return values;
}

}  // namespace

TRegistry::TRegistry() = default;

TRegistry::~TRegistry() = default;

void TRegistry::CreateKey(const std::string& key)
{
    const std::string fullPath = FullPath(key);
    const bool present = HiveWritable() && (KeyExists(LoadHive(), fullPath) || UpdateHive([&](Hive& hive) {
                                                if (!KeyExists(hive, fullPath))
                                                    hive.push_back(Key{fullPath, {}});
                                                return true;
                                            }));
    if (!present)
        throw ERegistryException("Failed to create key " + key);
}

bool TRegistry::OpenKey(const std::string& key)
{
    CloseKey();
    if (IsSerialcomm(key) || !HiveWritable() || !KeyExists(LoadHive(), FullPath(key)))
        return false;
    current_ = OpenedKey{key, false};
    return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key)
{
    CloseKey();
    std::error_code error;
    const bool present = IsSerialcomm(key) ? std::filesystem::is_directory(prefix::DosDevices(), error)
                                           : KeyExists(LoadHive(), FullPath(key));
    if (present)
        current_ = OpenedKey{key, true};
    return present;
}

void TRegistry::CloseKey()
{
    current_.reset();
}

namespace {

// The values of an open key as they are now; none when the key has gone.
std::vector<Value> CurrentValues(const std::string& key)
{
    if (IsSerialcomm(key))
        return SerialcommValues();
    const Hive hive = LoadHive();
    const Key* found = FindKey(hive, FullPath(key));
    return found ? found->values : std::vector<Value>{};
}

}  // namespace

std::vector<std::string> TRegistry::GetValueNames() const
{
    std::vector<std::string> names;
    if (current_) {
        for (const Value& value : CurrentValues(current_->path))
            names.push_back(value.name);
    }
    return names;
}

std::string TRegistry::ReadString(const std::string& name) const
{
    if (!current_)
        return {};
    const std::vector<Value> values = CurrentValues(current_->path);
    auto found = std::find_if(values.begin(), values.end(), [&](const Value& v) { return SameText(v.name, name); });
    if (found == values.end() || found->data.empty())
        return {};
    if (found->type != kRegSz && found->type != kRegExpandSz)
        throw ERegistryException("Invalid data type for '" + name + "'");
    return found->data.substr(0, found->data.find('\0'));
}

void TRegistry::WriteString(const std::string& name, const std::string& value)
{
    const bool stored = current_ && !current_->readOnly && UpdateHive([&](Hive& hive) {
        const std::string fullPath = FullPath(current_->path);
        if (!KeyExists(hive, fullPath))
            return false;
        auto key = std::find_if(hive.begin(), hive.end(), [&](const Key& k) { return SameText(k.path, fullPath); });
        if (key == hive.end())
            key = hive.insert(hive.end(), Key{fullPath, {}});
        auto same = std::find_if(key->values.begin(), key->values.end(),
                                 [&](const Value& v) { return SameText(v.name, name); });
        if (same == key->values.end())
            key->values.push_back(Value{name, kRegSz, value + '\0'});
        else
            *same = Value{same->name, kRegSz, value + '\0'};
        return true;
    });
    if (!stored)
        throw ERegistryException("Failed to set data for '" + name + "'");
}
