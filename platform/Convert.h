#pragma once

#include <exception>
#include <string>
#include <string_view>

// The class library's exception family: every error that the programs show carries a message.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}

    const std::string& Message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A text that is no number where a number is expected.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// Decimal text to a 32-bit integer: an optional sign and digits, nothing else. Anything else,
// an empty text and a value outside the 32-bit range raise EConvertError
// ("'abc' is not a valid integer value").
int StrToInt(const std::string& text);

std::string IntToStr(int value);

// Equal texts without regard to the case of ASCII letters.
bool SameText(std::string_view a, std::string_view b);
