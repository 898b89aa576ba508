#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// Where log lines go: stands for the main window as the receiver of its log message, and for the
// setup dialog's debug level. Both calls may come from any thread.
class LogTarget {
public:
    virtual ~LogTarget() = default;

    // The debug level in force now: 0 nothing, 1 texts and counts, any other value data bytes too.
    virtual int DebugLevel() const = 0;

    // Takes one composed line (no NUL, no line end) and owns it from here on. Must never make the
    // caller wait for the main thread: the caller may hold the module port's write lock.
    virtual void HandOver(std::unique_ptr<std::uint8_t[]> line, std::size_t length) = 0;
};

// A named debug log source. Keeps no state but its name and target; safe from any thread.
class TLog {
public:
    static constexpr std::size_t kNameCapacity = 64;

    TLog(std::string_view name, LogTarget* form);

    void Write(const char* text, const std::uint8_t* data = nullptr, int count = 0) const;

private:
    char Name[kNameCapacity];
    LogTarget* const Form;
};
