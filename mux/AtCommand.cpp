#include "mux/AtCommand.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "mux/Log.h"
#include "mux/serial.h"

CAtCommand AtCommand;

namespace {

constexpr std::string_view kOk = "OK\r\n";
constexpr std::string_view kError = "ERROR\r\n";
constexpr int kMostReply = CAtCommand::kTextCapacity - 1;

}  // namespace

void CAtCommand::Send(const char* text, SerialPort* port, int timeout, int resends)
{
    Elapsed = 0;
    ReplyLength = 0;
    Reply[0] = '\0';
    Timeout = timeout;
    RetriesLeft = resends;
    Port = port;
    // At most 128 characters, NULs after a shorter text; a full field has no NUL.
    std::memset(Command, 0, kTextCapacity);
    std::memcpy(Command, text, strnlen(text, kTextCapacity));
    WriteCommand();
}

AtResult CAtCommand::Poll(int elapsed)
{
    Elapsed += elapsed;
    ReplyLength += Port->ReadReceived(reinterpret_cast<std::uint8_t*>(Reply) + ReplyLength,
                                      kMostReply - ReplyLength);
    Reply[ReplyLength] = '\0';

    const std::string_view reply = ReplyText();
    if (reply.find(kOk) != std::string_view::npos)
        return arOk;
    if (reply.find(kError) != std::string_view::npos)
        return arError;
    if (Elapsed <= Timeout)
        return arPending;
    if (RetriesLeft == 0)
        return arNoAnswer;
    RetriesLeft -= 1;
    Elapsed = 0;
    ReplyLength = 0;
    Reply[0] = '\0';
    WriteCommand();
    return arPending;
}

void CAtCommand::ReplyLine(char* destination, int most) const
{
    destination[0] = '\0';
    const std::string_view reply = ReplyText();
    const std::string_view command(Command, strnlen(Command, kTextCapacity));
    const std::size_t echo = reply.find(command);
    if (echo == std::string_view::npos)
        return;
    const std::size_t start = echo + command.size() + 2;  // past the CR LF that opens the answer
    if (start > reply.size())
        return;
    const std::size_t end = reply.find('\r', start);
    if (end == std::string_view::npos)
        return;
    const std::size_t length = std::min(end - start, static_cast<std::size_t>(most));
    std::memcpy(destination, Reply + start, length);
    destination[length] = '\0';
}

void CAtCommand::WriteCommand()
{
    // The dialogue's writes take the write lock too, so that no frame of another thread can
    // interleave with a command; the command's line goes once the lock is let go.
    const LogHold hold;
    Port->Lock();
    Port->Write(reinterpret_cast<const std::uint8_t*>(Command), static_cast<int>(strnlen(Command, kTextCapacity)));
    Port->Unlock();
}

std::string_view CAtCommand::ReplyText() const
{
    return {Reply, static_cast<std::size_t>(ReplyLength)};
}
