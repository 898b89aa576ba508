#pragma once

#include <termios.h>

#include <string>

#include "platform/Mutex.h"
#include "platform/SerialDevice.h"
#include "platform/UniqueFd.h"

// The serial device on a tty: the target of dosdevices/COMn, opened non-blocking, without
// becoming its controlling terminal, and for exclusive use. Close wakes every blocked read and
// write at once, waits until none is left inside the device, restores the line settings found at
// opening and closes.
class TtyDevice final : public SerialDevice {
public:
    TtyDevice() = default;
    TtyDevice(const TtyDevice&) = delete;
    TtyDevice& operator=(const TtyDevice&) = delete;
    ~TtyDevice() override;

    std::optional<SysError> Open(std::string_view deviceName) override;
    void Close() override;
    bool IsOpen() override;
    ReadResult Read(std::uint8_t* buffer, int size, int firstByteTimeoutMs) override;
    int Write(const std::uint8_t* bytes, int count, int msPerByte) override;
    std::optional<SysError> SetFrameFormat(std::uint32_t baud) override;
    std::optional<SysError> SetRtsCtsFlow(bool on) override;
    std::optional<SysError> SetModemLine(ModemLine line, bool on) override;
    std::uint32_t OutQueueCount() override;

private:
    class User;  // counts a caller into the device while it lives

    template <typename Change>
    std::optional<SysError> ChangeTermios(Change change);
    // Waits until the tty is ready for the events or the device is closing: the tty's revents,
    // 0 on time-out or wake-up. Without events only the wake-up is waited for.
    short WaitReady(short events, int timeoutMs);

    Mutex useMutex_;
    CondVar usersLeft_;
    int users_ GUARDED_BY(useMutex_) = 0;
    bool closing_ GUARDED_BY(useMutex_) = false;
    // tty_ and wake_ are set by Open and taken by Close, both under useMutex_, Close only once no
    // user is left; users read them without the lock.
    UniqueFd tty_;
    UniqueFd wake_;     // eventfd, readable from Close on: wakes every poll of the device
    termios saved_{};   // the settings found at opening, restored at closing
    std::string path_;  // the tty, as errors name it; set by Open
    Mutex lineMutex_;   // one get-change-set of the line settings at a time
};
