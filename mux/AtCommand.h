#pragma once

#include <cstdint>
#include <string_view>

class SerialPort;

inline constexpr int kAtCommandTimeout = 1000;  // ms one try of a start-up command may take

enum AtResult : std::int32_t {
    arPending = 0,   // no answer yet, or a resend has just been made
    arOk = 1,        // the reply holds "OK\r\n"
    arError = 2,     // the reply holds "ERROR\r\n" and no "OK\r\n"
    arNoAnswer = 3,  // the time-out has passed with no resends left
};

// One AT command of the start-up dialogue: sends it as plain text, collects the reply from the
// port's receive ring, times it out and resends it. Not thread-safe: the engine sets up a command
// only while no other thread polls it.
class CAtCommand {
public:
    static constexpr int kTextCapacity = 128;

    void Send(const char* text, SerialPort* port, int timeout, int resends);
    AtResult Poll(int elapsed);
    // The answer line after the echoed command, at most `most` characters and a NUL.
    void ReplyLine(char* destination, int most) const;

    char Reply[kTextCapacity];    // received since the last send, NUL-terminated
    char Command[kTextCapacity];  // as sent, padded with NULs
    std::int32_t ReplyLength;
    std::int32_t RetriesLeft;
    std::int32_t Elapsed;         // ms since the last send
    std::int32_t Timeout;         // ms one try may take
    SerialPort* Port;

private:
    void WriteCommand();
    // Every byte collected so far; the module may send NULs among them.
    std::string_view ReplyText() const;
};

// The command in progress; one for the process.
extern CAtCommand AtCommand;
