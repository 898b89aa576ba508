/*
 * Converts between the REGEDIT4 text of the hive and its form in memory, keys and values in file
 * order. HiveParser reads one text line by line. Parse sends key lines to ParseKeyLine and value
 * lines to ParseValue, which picks the text, dword or hex reader by the data's prefix. Every error
 * goes through Fail, with the line count kept in lineNumber_. FormatHive writes the hive back,
 * each value through ValueData.
 */
#include "platform/HiveText.h"

#include "platform/Convert.h"
#include "platform/Registry.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>

namespace hive {
namespace {

const std::string kHeader = "REGEDIT4";
constexpr char kBlanks[] = " \t\r";
constexpr char kComment = ';';
const std::string kDwordForm = "dword:";
const std::string kHexForm = "hex";

// The first item whose field matches by SameText, or null; the same template serves the const and
// non-const overloads.
template <typename Items, typename Field>
auto FindByName(Items& items, std::string_view name, Field field)
{
    auto found =
        std::find_if(items.begin(), items.end(), [&](const auto& item) { return SameText(item.*field, name); });
    return found == items.end() ? nullptr : &*found;
}

// ---- Reading ----

class HiveParser {
public:
    explicit HiveParser(std::string file) : file_(std::move(file)) {}

    Hive Parse(std::istream& in);

private:
    // The message gives the file, the count of lines read so far (continuation lines included) and
    // the reason.
    [[noreturn]] void Fail(const std::string& reason) const
    {
        throw ERegistryException("Cannot parse " + file_ + ", line " + std::to_string(lineNumber_) + ": " + reason);
    }

    bool NextLine(std::istream& in, std::string& line);
    bool NextContentLine(std::istream& in, std::string& line);
    void ParseKeyLine(const std::string& line, Hive& hive, std::size_t& current) const;
    void ParseValue(std::istream& in, const std::string& line, Key& key);
    std::string ParseValueName(std::string_view line, std::size_t& pos) const;
    void ParseText(std::string_view data, Value& value) const;
    void ParseDword(std::string_view digits, Value& value) const;
    void ParseHex(std::istream& in, std::string_view form, Value& value);
    std::string ParseQuoted(std::string_view text, std::size_t& pos) const;
    std::string ParseHexBytes(std::string_view text) const;
    std::uint32_t ParseHexNumber(std::string_view text, std::size_t maxDigits) const;

    std::string file_;
    int lineNumber_ = 0;
};

// A line without its line end and the blanks around it, as a hand-edited file may have them.
bool HiveParser::NextLine(std::istream& in, std::string& line)
{
    if (!std::getline(in, line))
        return false;
    ++lineNumber_;
    const std::size_t first = line.find_first_not_of(kBlanks);
    // For example "  [A]\r" becomes "[A]", so CRLF ends and indentation are both taken; a line of
    // blanks only becomes empty.
    line = first == std::string::npos ? std::string() : line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
    return true;
}

// The next line that is neither blank nor a comment.
bool HiveParser::NextContentLine(std::istream& in, std::string& line)
{
    while (NextLine(in, line)) {
        if (!line.empty() && line.front() != kComment)
            return true;
    }
    return false;
}

Hive HiveParser::Parse(std::istream& in)
{
    Hive hive;
    std::string line;
    if (!NextContentLine(in, line))
        return hive;
    // The header must be the first content line, exactly, without other text on it.
    if (line != kHeader)
        Fail(kHeader + " expected before anything else");
    // Held as an index, not a pointer, since adding a key may move the others in memory.
    std::size_t current = 0;  // the key that the values below belong to
    while (NextContentLine(in, line)) {
        if (line.front() == '[') {
            ParseKeyLine(line, hive, current);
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

// A key named twice gathers its values in the place where it was named first.
void HiveParser::ParseKeyLine(const std::string& line, Hive& hive, std::size_t& current) const
{
    // "[]" is refused by the length check; "[A]" has size 3 and passes.
    if (line.size() < 3 || line.back() != ']')
        Fail("a key line must be [path]");
    const std::string path = line.substr(1, line.size() - 2);
    const Key* same = FindKey(hive, path);
    // The index of the earlier key, or the index the new one gets from the push_back below.
    current = same != nullptr ? static_cast<std::size_t>(same - hive.data()) : hive.size();
    if (same == nullptr)
        hive.push_back(Key{path, {}});
}

// A value named twice keeps its first place and takes the later data.
void HiveParser::ParseValue(std::istream& in, const std::string& line, Key& key)
{
    std::size_t pos = 0;
    Value value{ParseValueName(line, pos), kRegSz, {}};
    const std::string_view data = std::string_view(line).substr(pos);
    if (data.starts_with('"'))
        ParseText(data, value);
    else if (data.starts_with(kDwordForm))
        ParseDword(data.substr(kDwordForm.size()), value);
    else if (data.starts_with(kHexForm))
        ParseHex(in, data.substr(kHexForm.size()), value);
    else
        Fail("unknown kind of value data");

    if (Value* same = FindValue(key.values, value.name)) {
        same->type = value.type;
        same->data = std::move(value.data);
    } else {
        key.values.push_back(std::move(value));
    }
}

// "name"= or @= (the default value, whose name is empty); pos ends after the '='.
std::string HiveParser::ParseValueName(std::string_view line, std::size_t& pos) const
{
    std::string name;
    if (line.front() == '@')
        pos = 1;
    else
        name = ParseQuoted(line, pos);
    // pos is past the closing quote or the '@'; nothing but '=' may follow, and a blank before it
    // is refused.
    if (pos >= line.size() || line[pos] != '=')
        Fail("'=' expected after the value name");
    ++pos;
    return name;
}

// "text": REG_SZ, stored with one NUL.
void HiveParser::ParseText(std::string_view data, Value& value) const
{
    std::size_t end = 0;
    // ParseQuoted leaves end just past the closing quote; anything after it is an error.
    value.data = ParseQuoted(data, end) + '\0';
    if (end != data.size())
        Fail("text after the closing quote");
}

// dword:0000000a: REG_DWORD, stored as four bytes, lowest first.
void HiveParser::ParseDword(std::string_view digits, Value& value) const
{
    if (digits.size() != 8)
        Fail("dword: takes eight hex digits");
    const std::uint32_t number = ParseHexNumber(digits, 8);
    value.type = kRegDword;
    // For example dword:0000000a gives the number 10 and the bytes 0a 00 00 00.
    for (int i = 0; i < 4; ++i)
        value.data += static_cast<char>((number >> (8 * i)) & 0xFF);
}

// hex:01,02 is REG_BINARY, hex(N):01,02 type N. Long data goes on over lines that end with a
// backslash.
void HiveParser::ParseHex(std::istream& in, std::string_view form, Value& value)
{
    value.type = kRegBinary;
    if (form.starts_with('(')) {
        const std::size_t close = form.find(')');
        if (close == std::string_view::npos)
            Fail("hex( without )");
        // hex(2): gives type 2; an empty or non-hex number between the brackets fails in
        // ParseHexNumber.
        value.type = ParseHexNumber(form.substr(1, close - 1), 8);
        form = form.substr(close + 1);
    }
    if (!form.starts_with(':'))
        Fail("':' expected after hex");
    std::string bytes(form.substr(1));
    while (!bytes.empty() && bytes.back() == '\\') {
        bytes.pop_back();
        std::string more;
        if (!NextLine(in, more))
            Fail("the hex data breaks off at the end of the file");
        bytes += more;
    }
    value.data = ParseHexBytes(bytes);
}

std::string HiveParser::ParseQuoted(std::string_view text, std::size_t& pos) const
{
    // pos must point at the opening quote; on return it is just past the closing one.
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
    // Blanks between bytes are dropped first, so 01, 02 reads as 01,02.
    std::copy_if(text.begin(), text.end(), std::back_inserter(compact),
                 [](char c) { return c != ' ' && c != '\t'; });
    std::string bytes;
    if (compact.empty())
        return bytes;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = compact.find(',', start);
        // For the last token comma is npos, and the substring reaches the end of the text.
        const std::string_view token = std::string_view(compact).substr(start, comma - start);
        // An empty token, from two commas in a row or a trailing comma, is refused; one digit
        // passes, so 1 reads as byte 01.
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
    // from_chars in base 16 takes upper- and lower-case digits, with no sign or 0x, and must use
    // every character. Eight digits at most always fit the 32-bit number.
    if (text.empty() || text.size() > maxDigits || error != std::errc() || stop != end)
        Fail("a hex number expected");
    return number;
}

// ---- Writing ----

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
        // Two lower-case hex digits per byte, with a comma before all but the first; byte holds
        // ",ff" and its NUL.
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : ",%02x", static_cast<unsigned char>(data[i]));
        out += byte;
    }
    return out;
}

// A text that the quoted form can carry: one NUL at the end and no line break.
bool IsPlainText(const Value& value)
{
    // The first NUL must be the last byte, so exactly one NUL ends the text; a line break would
    // split the line the reader takes.
    return value.type == kRegSz && !value.data.empty() && value.data.find('\0') == value.data.size() - 1 &&
           value.data.find_first_of("\r\n") == std::string::npos;
}

std::string ValueData(const Value& value)
{
    if (IsPlainText(value))
        return Quoted(value.data.substr(0, value.data.size() - 1));
    // A REG_DWORD of any other length falls through to the hex(4): form.
    if (value.type == kRegDword && value.data.size() == 4) {
        std::uint32_t number = 0;
        // Stored least significant octet first.
        for (auto octet = value.data.rbegin(); octet != value.data.rend(); ++octet)
            number = (number << 8) | static_cast<unsigned char>(*octet);
        char text[20];
        std::snprintf(text, sizeof text, "dword:%08x", number);
        return text;
    }
    if (value.type == kRegBinary)
        return "hex:" + HexBytes(value.data);
    // Other types, and texts that IsPlainText refuses, keep their type number: type 2 gives
    // hex(2):.
    char form[24];
    std::snprintf(form, sizeof form, "hex(%x):", value.type);
    return form + HexBytes(value.data);
}

}  // namespace

Key* FindKey(Hive& hive, std::string_view path)
{
    return FindByName(hive, path, &Key::path);
}

const Key* FindKey(const Hive& hive, std::string_view path)
{
    return FindByName(hive, path, &Key::path);
}

Value* FindValue(std::vector<Value>& values, std::string_view name)
{
    return FindByName(values, name, &Value::name);
}

const Value* FindValue(const std::vector<Value>& values, std::string_view name)
{
    return FindByName(values, name, &Value::name);
}

Hive ParseHive(std::istream& in, const std::string& file)
{
    return HiveParser(file).Parse(in);
}

std::string FormatHive(const Hive& hive)
{
    // A blank line goes before each key; the reader skips it.
    std::string out = kHeader + "\n";
    for (const Key& key : hive) {
        out += "\n[" + key.path + "]\n";
        for (const Value& value : key.values)
            out += (value.name.empty() ? std::string("@") : Quoted(value.name)) + "=" + ValueData(value) + "\n";
    }
    return out;
}

}  // namespace hive
