#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mux/Bound.h"
#include "mux/Log.h"
#include "mux/SpscRing.h"
#include "platform/Diagnostics.h"
#include "platform/Mutex.h"
#include "platform/SerialDevice.h"
#include "platform/Thread.h"

// The module's serial link: opens \\.\COMn, sets the line, writes whole buffers under a write lock
// and runs its own reader thread. The reader hands every read to the receive handler or, while
// none is set, to a 1000-byte ring that the AT dialogue reads.
//
// Owned by nobody once opened: the engine closes it and forgets it, and the object frees itself
// when its reader thread ends. After Close returns no delivery is under way or will follow.
// Close is called once, never on the reader thread and never while holding the write lock or
// anything else that the receive handler takes: it waits for a delivery in progress.
class SerialPort : public TThread {
public:
    using ReceiveHandler = Bound<void(const std::uint8_t* data, int length)>;

    // The DTR modes of Open: DTR on (under handshake in flow mode), or off in both modes.
    static constexpr int kDtrOn = 2;
    static constexpr int kDtrOff = 0;

    // Takes the device, closed until Open. A modem line that the device refuses to drive is
    // written to modemLineRefusals, which outlives the port, and the link goes on without it.
    SerialPort(LogTarget* form, std::unique_ptr<SerialDevice> device, DiagnosticOnce& modemLineRefusals);

    // true when opening failed, also when the device refused the line settings; Failure says why.
    bool Open(int comNumber, std::uint32_t baud, int dtrMode);
    void Close() EXCLUDES(WriteLock);
    // Ends every read and write in progress on any thread and makes later ones return at once,
    // so that a write the module holds up lets go of the port; Close still follows.
    void Purge();

    // With the write lock held, so that the buffers of different threads never interleave.
    void Write(const std::uint8_t* bytes, int count) REQUIRES(WriteLock);
    void Lock() ACQUIRE(WriteLock);
    void Unlock() RELEASE(WriteLock);

    void SetReceiveHandler(ReceiveHandler handler);
    int ReadReceived(std::uint8_t* destination, int most);
    std::uint32_t OutQueueCount();

    // Each line change makes all its calls and is true when the device refused a line setting
    // (rate, raw mode, flow control); Failure says why. SetBaud is also true when no port is open.
    bool SetBaud(std::uint32_t baud);
    bool SetPlainMode();
    bool SetHardwareFlow();
    void SetRts(bool on);

    // Why the last open or line change failed, as the user reads it: the COM name, the device and
    // the system's reason. Empty while none has failed.
    std::string Failure();

protected:
    ~SerialPort() override;
    void Execute() override;

private:
    static constexpr int kReadSize = 100;
    static constexpr int kRingSize = 1000;  // one place stays free: equal indices mean empty
    static constexpr int kFirstByteTimeoutMs = 10000;
    static constexpr int kWriteMsPerByte = 2;

    // The reader's way out, shared by Close and the reader so that it outlives the object.
    struct ReaderExit;

    void Deliver(int count);
    void StoreInRing(const std::uint8_t* bytes, int count);
    SpscRing<kRingSize> ReceivedRing() { return {Ring, RingRead, RingWrite}; }
    ReceiveHandler CurrentHandler();
    // "COM5 (/dev/ttyUSB2)": the port and the device that the error is about.
    std::string Named(const SysError& error) const;
    // Keeps a line change that the device refused as the failure; true when it was refused.
    bool Refused(const std::optional<SysError>& error);
    void DriveModemLine(SerialDevice::ModemLine line, bool on);
    void KeepFailure(std::string failure);

    const std::unique_ptr<SerialDevice> Device;  // the COM port; closed until Open succeeds
    std::string ComName;  // "COM5"; set by Open before any other thread uses the port
    const TLog Log;
    DiagnosticOnce& ModemLineRefusals;
    const std::shared_ptr<ReaderExit> Exit;
    std::atomic<int> DtrMode{kDtrOn};
    std::uint8_t ReadBuffer[kReadSize];  // reader thread only
    std::uint8_t Ring[kRingSize];        // filled by the reader, emptied by ReadReceived (SpscRing)
    std::atomic<int> RingRead{0};        // moved only by ReadReceived
    std::atomic<int> RingWrite{0};       // moved only by the reader, after the bytes are in place
    Mutex WriteLock;
    Mutex HandlerMutex;
    ReceiveHandler Handler GUARDED_BY(HandlerMutex);  // the receive handler
    Mutex FailureMutex;
    std::string LastFailure GUARDED_BY(FailureMutex);
};
