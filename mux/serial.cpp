#include "mux/serial.h"

#include <latch>
#include <utility>

#include "platform/ComName.h"

struct SerialPort::ReaderExit {
    std::latch left{1};    // the reader has left its loop: no delivery is under way or follows
    std::latch closed{1};  // Close is done with the object: the reader may end and free it
};

SerialPort::SerialPort(LogTarget* form, std::unique_ptr<SerialDevice> device, DiagnosticOnce& modemLineRefusals)
    : TThread(true),
      Device(std::move(device)),
      Log("Serial  ", form),
      ModemLineRefusals(modemLineRefusals),
      Exit(std::make_shared<ReaderExit>())
{
}

SerialPort::~SerialPort() = default;

bool SerialPort::Open(int comNumber, std::uint32_t baud, int dtrMode)
{
    ComName = com::Name(comNumber);
    if (const std::optional<SysError> error = Device->Open(com::DeviceName(comNumber))) {
        KeepFailure("cannot open module port " + Named(*error) + ": " + error->Reason());
        return true;
    }
    DtrMode = dtrMode;
    // A port whose line cannot be set is no use: it is closed again and the open fails.
    if (SetBaud(baud)) {
        Device->Close();
        return true;
    }
    Resume();
    return false;
}

void SerialPort::Close()
{
    const std::shared_ptr<ReaderExit> exit = Exit;
    SetPlainMode();
    Purge();
    // A reader that never ran (failed open) starts here and ends without reading.
    Resume();
    exit->left.wait();
    // A frame write in progress on another thread has given up once the lock is free again.
    Lock();
    Unlock();
    exit->closed.count_down();
}

void SerialPort::Purge()
{
    // The reader ends too, so that it does not spin on the closed device until Close.
    Terminate();
    Device->Close();
}

void SerialPort::Execute()
{
    SetFreeOnTerminate(true);
    const std::shared_ptr<ReaderExit> exit = Exit;
    while (!Terminated()) {
        const SerialDevice::ReadResult read = Device->Read(ReadBuffer, kReadSize, kFirstByteTimeoutMs);
        if (read.atOnce)
            Log.Write("m->s", ReadBuffer, read.count);
        Deliver(read.count);
    }
    exit->left.count_down();
    exit->closed.wait();
}

void SerialPort::Deliver(int count)
{
    if (count == 0)
        return;
    const ReceiveHandler handler = CurrentHandler();
    if (handler.IsSet())
        handler(ReadBuffer, count);
    else
        StoreInRing(ReadBuffer, count);
}

void SerialPort::StoreInRing(const std::uint8_t* bytes, int count)
{
    // What does not fit is dropped.
    ReceivedRing().Put(bytes, count);
}

int SerialPort::ReadReceived(std::uint8_t* destination, int most)
{
    return ReceivedRing().Take(destination, most);
}

void SerialPort::SetReceiveHandler(ReceiveHandler handler)
{
    MutexLock lock(HandlerMutex);
    Handler = handler;
}

SerialPort::ReceiveHandler SerialPort::CurrentHandler()
{
    MutexLock lock(HandlerMutex);
    return Handler;
}

void SerialPort::Write(const std::uint8_t* bytes, int count)
{
    Log.Write("s->m", bytes, count);
    while (count > 0) {
        const int written = Device->Write(bytes, count, kWriteMsPerByte);
        if (written < 0)
            return;
        bytes += written;
        count -= written;
    }
}

void SerialPort::Lock()
{
    WriteLock.Lock();
}

void SerialPort::Unlock()
{
    WriteLock.Unlock();
}

std::uint32_t SerialPort::OutQueueCount()
{
    return Device->OutQueueCount();
}

bool SerialPort::SetBaud(std::uint32_t baud)
{
    if (!Device->IsOpen())
        return true;
    const bool formatRefused = Refused(Device->SetFrameFormat(baud));
    const bool plainRefused = SetPlainMode();
    return formatRefused || plainRefused;
}

bool SerialPort::SetPlainMode()
{
    const bool refused = Refused(Device->SetRtsCtsFlow(false));
    DriveModemLine(SerialDevice::ModemLine::Rts, true);
    DriveModemLine(SerialDevice::ModemLine::Dtr, DtrMode == kDtrOn);
    return refused;
}

// There is no DTR handshake on Linux: DTR held on stands for it.
bool SerialPort::SetHardwareFlow()
{
    const bool refused = Refused(Device->SetRtsCtsFlow(true));
    DriveModemLine(SerialDevice::ModemLine::Dtr, DtrMode == kDtrOn);
    return refused;
}

void SerialPort::SetRts(bool on)
{
    DriveModemLine(SerialDevice::ModemLine::Rts, on);
}

// Some USB modems refuse every change of DTR and RTS (EPIPE) and work well without them.
void SerialPort::DriveModemLine(SerialDevice::ModemLine line, bool on)
{
    if (const std::optional<SysError> error = Device->SetModemLine(line, on))
        ModemLineRefusals.Write("module port " + Named(*error) + " refused to change DTR or RTS: " + error->Reason());
}

std::string SerialPort::Named(const SysError& error) const
{
    return ComName + " (" + error.path + ")";
}

bool SerialPort::Refused(const std::optional<SysError>& error)
{
    if (!error)
        return false;
    KeepFailure("module port " + Named(*error) + " refused a line setting: " + error->Reason());
    return true;
}

void SerialPort::KeepFailure(std::string failure)
{
    MutexLock lock(FailureMutex);
    LastFailure = std::move(failure);
}

std::string SerialPort::Failure()
{
    MutexLock lock(FailureMutex);
    return LastFailure;
}
