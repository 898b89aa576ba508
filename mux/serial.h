#pragma once

#include <cstdint>

#include "mux/Bound.h"
#include "mux/Log.h"
#include "platform/Thread.h"

class SerialDevice;

// The module's serial link: opens \\.\COMn, sets the line, writes whole buffers under a write lock
// and runs its own reader thread. The reader hands every read to the receive handler or, while
// none is set, to a 1000-byte ring that the AT dialogue reads.
//
// Owned by nobody once opened: the engine closes it and forgets it, and the object frees itself
// when its reader thread ends. After Close returns no delivery is under way or will follow.
class SerialPort : public TThread {
public:
    using ReceiveHandler = Bound<void(const std::uint8_t* data, int length)>;

    explicit SerialPort(LogTarget* form);

    bool Open(int comNumber, std::uint32_t baud, int dtrMode);  // true when opening failed
    void Close();

    void Write(const std::uint8_t* bytes, int count);
    void Lock();
    void Unlock();

    void SetReceiveHandler(ReceiveHandler handler);
    int ReadReceived(std::uint8_t* destination, int most);
    std::uint32_t OutQueueCount();

    bool SetBaud(std::uint32_t baud);  // true when no port is open
    void SetPlainMode();
    void SetHardwareFlow();
    void SetRts(bool on);

protected:
    ~SerialPort() override;
    void Execute() override;
};
