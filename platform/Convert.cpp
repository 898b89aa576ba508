/*
 * Converts between decimal text and int, and compares texts without regard to ASCII case. StrToInt
 * accepts only text that is wholly one optional sign and digits.
 */
#include "platform/Convert.h"

#include <algorithm>
#include <cctype>
#include <charconv>

int StrToInt(const std::string& text)
{
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes a minus sign but no plus sign.
    if (first != last && *first == '+' && (first + 1 == last || first[1] != '-'))
        ++first;
    // A plus sign is skipped only before a digit or other non-minus text. "+-5" keeps its plus and
    // fails, and "+" alone becomes empty and fails.
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // These catch out-of-range values, trailing text such as "12a", and an empty text.
    if (error != std::errc() || end != last || first == last)
        throw EConvertError("'" + text + "' is not a valid integer value");
    return value;
}

std::string IntToStr(int value)
{
    return std::to_string(value);
}

bool SameText(std::string_view a, std::string_view b)
{
    // Sizes are compared first, so the walk never passes b's end.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
