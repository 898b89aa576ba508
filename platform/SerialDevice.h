#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/SysError.h"

// The serial functions that the module's link calls on its COM port, one for each Win32 call it
// stands for. TtyDevice is the real one; tests put one of their own in its place. Open comes
// first, before any other thread uses the device; after it, reads, writes, line changes and the
// output-queue query may come from different threads at once.
class SerialDevice {
public:
    struct ReadResult {
        int count = 0;        // bytes read; 0 when the time ran out, the read failed or the device is closing
        bool atOnce = false;  // the bytes were already there when the read was issued
    };

    enum class ModemLine { Dtr, Rts };

    virtual ~SerialDevice() = default;

    // Opens "\\.\COMn" for exclusive use, or says why it cannot: the error's path is the device
    // that the name links to, or the name's entry when it links nowhere.
    virtual std::optional<SysError> Open(std::string_view deviceName) = 0;
    // Wakes every blocked read and write at once, waits until none is left inside the device,
    // restores the line settings found at opening and closes. Calls after it do nothing.
    virtual void Close() = 0;
    virtual bool IsOpen() = 0;

    // Returns at once with what has come; when nothing has, waits up to firstByteTimeoutMs for it.
    // A line that has hung up or fails gives nothing until that time has passed.
    virtual ReadResult Read(std::uint8_t* buffer, int size, int firstByteTimeoutMs) = 0;
    // One write step, given msPerByte for each byte asked: the bytes written (0 when the time ran
    // out first), or -1 when the step failed or the device is closing.
    virtual int Write(const std::uint8_t* bytes, int count, int msPerByte) = 0;

    // The line changes answer the error when the device refuses them; on a closed device they do
    // nothing. 8N1, raw, receiver on, modem status lines ignored, at the given rate:
    virtual std::optional<SysError> SetFrameFormat(std::uint32_t baud) = 0;
    // RTS/CTS flow control on or off; output XON/XOFF off either way.
    virtual std::optional<SysError> SetRtsCtsFlow(bool on) = 0;
    // A device without modem lines (a pseudo-terminal) takes this as done.
    virtual std::optional<SysError> SetModemLine(ModemLine line, bool on) = 0;

    // Bytes the driver still has to send; 0 when closed or unknown.
    virtual std::uint32_t OutQueueCount() = 0;
};
