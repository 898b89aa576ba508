#pragma once

#include <termios.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/SysError.h"
#include "platform/UniqueFd.h"

// Stands for the Win32 serial functions on one COM port: the tty behind dosdevices/COMn, opened
// non-blocking and for exclusive use. Reads, writes, line changes and the output-queue query may
// come from different threads at once. Close wakes every blocked read and write at once, waits
// until none is left inside the device, restores the line settings found at opening and closes.
class SerialDevice {
public:
    struct ReadResult {
        int count = 0;        // bytes read; 0 when the time ran out, the read failed or the device is closing
        bool atOnce = false;  // the bytes were already there when the read was issued
    };

    SerialDevice() = default;
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;
    ~SerialDevice();

    // Opens "\\.\COMn". Fails when the name has no entry, the device cannot be opened, is no tty
    // or is in use. Called once, before any other thread uses the device.
    std::optional<SysError> Open(std::string_view deviceName);
    void Close();
    bool IsOpen();

    // Returns at once with what has come; when nothing has, waits up to firstByteTimeoutMs for it.
    // A line that has hung up or fails gives nothing until that time has passed.
    ReadResult Read(std::uint8_t* buffer, int size, int firstByteTimeoutMs);
    // One write step, given msPerByte for each byte asked: the bytes written (0 when the time ran
    // out first), or -1 when the step failed or the device is closing.
    int Write(const std::uint8_t* bytes, int count, int msPerByte);

    // 8N1, raw, receiver on, modem status lines ignored, at the given rate.
    void SetFrameFormat(std::uint32_t baud);
    // No hardware flow control, RTS on, DTR as given.
    void SetPlainMode(bool dtrOn);
    // RTS/CTS flow control, DTR as given.
    void SetHardwareFlow(bool dtrOn);
    void SetRts(bool on);
    // Bytes the driver still has to send; 0 when closed or unknown.
    std::uint32_t OutQueueCount();

private:
    class User;  // counts a caller into the device while it lives

    template <typename Change>
    void ChangeTermios(Change change);
    void SetModemLine(int line, bool on);
    // Waits until the tty is ready for the events or the device is closing: the tty's revents,
    // 0 on time-out or wake-up. Without events only the wake-up is waited for.
    short WaitReady(short events, int timeoutMs);

    std::mutex useMutex_;
    std::condition_variable usersLeft_;
    int users_ = 0;         // guarded by useMutex_
    bool closing_ = false;  // guarded by useMutex_
    UniqueFd tty_;          // set by Open; taken by Close under useMutex_ once no user is left
    UniqueFd wake_;         // eventfd, readable from Close on: wakes every poll of the device
    termios saved_{};       // the settings found at opening, restored at closing
    std::mutex lineMutex_;  // one get-change-set of the line settings at a time
};
