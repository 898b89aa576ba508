#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/SysError.h"

class QObject;

// What an application did to the virtual port, the EventType of OnVComm.
enum EventConstants : int {
    veOpenClose = 1,    // first opener came or last one left; Value unused, read PortOpened
    veData = 2,         // the application wrote; Value unused, read InQUsedBytes
    veDtr = 3,          // Value: DTR, not 0 = on
    veRts = 4,          // Value: RTS, not 0 = on
    veBaud = 5,         // Value: the speed the application set
    veRtsControl = 14,  // Value: kRtsHandshake or kNoRtsHandshake
};

// The values of veRtsControl: the application set RTS/CTS handshake, or did not.
constexpr int kRtsHandshake = 2;
constexpr int kNoRtsHandshake = 1;

// A failure of the virtual-port control: the name is taken, the pseudo-terminal cannot be made,
// no port exists.
class EVirtualSerialPortError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // A system call's failure, "operation path: reason".
    explicit EVirtualSerialPortError(const SysError& error) : std::runtime_error(error.Message()) {}
};

// The virtual-port control as the port panel and its writer thread use it: one virtual COM port.
// TFTVirtualSerialPort is the real one, on a pseudo-terminal; tests put one of their own in its
// place. OnVComm is set and raised on the main thread; every other member may be called from any
// thread.
class IFTVirtualSerialPort {
public:
    using VCommHandler = std::function<void(QObject* Sender, int EventType, int Value)>;

    virtual ~IFTVirtualSerialPort() = default;

    // Creates COMn, replacing the port this control had; throws EVirtualSerialPortError when the
    // name is taken or the port cannot be made.
    virtual void CreatePort(int n) = 0;
    // Removes the port; harmless when none exists.
    virtual void RemovePort() = 0;

    // Moves up to BytesToRead of the application's bytes into Data and answers how many; waits up
    // to Timeout ms for the first byte when none is waiting. Throws when no port exists.
    virtual int ReadArray(std::uint8_t* Data, int BytesToRead, int Timeout) = 0;
    // As ReadArray, answering the bytes as a string and their number in longBytesRead.
    std::string Read(int longBytesCount, int longTimeout, int& longBytesRead)
    {
        std::string bytes(static_cast<std::size_t>(std::max(longBytesCount, 0)), '\0');
        longBytesRead = ReadArray(reinterpret_cast<std::uint8_t*>(bytes.data()), longBytesCount, longTimeout);
        bytes.resize(static_cast<std::size_t>(longBytesRead));
        return bytes;
    }
    // Returns once all count bytes are on their way to the application; throws when no port
    // exists or it is removed meanwhile.
    virtual void WriteArray(const std::uint8_t* data, int count) = 0;

    // The lines as the application sees them: not 0 = on.
    virtual void SetCts(int on) = 0;
    virtual void SetDcd(int on) = 0;
    virtual void SetDsr(int on) = 0;
    virtual void SetRing(int on) = 0;

    // Bytes the application wrote that are not yet read.
    virtual int InQUsedBytes() const = 0;
    // Sessions that have ended stay in line, oldest first, until DropClosedBytes. Of the bytes
    // the application wrote and not yet read, those of the first of them; they can be read
    // whether or not an application holds the port.
    virtual int ClosedQUsedBytes() const = 0;
    // The first session in line that has ended has nothing more to come: ClosedQUsedBytes counts
    // all that is left of it. True when no ended session is in line.
    virtual bool ClosedSessionTaken() const = 0;
    // Drops what is left of the first session in line that has ended and goes on to the next.
    virtual void DropClosedBytes() = 0;
    // Not 0 while an application holds the port open, as the last veOpenClose told.
    virtual int PortOpened() const = 0;

    // Set on the main thread before the port is created; called on the main thread only, and
    // must not call CreatePort or RemovePort.
    VCommHandler OnVComm;
};
