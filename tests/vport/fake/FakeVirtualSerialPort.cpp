/*
 * A scripted port for the tests: each control call counts itself, can be made to throw through a
 * test flag, and otherwise works on in-memory queues. Bytes the test feeds through
 * ApplicationWrites queue in input_ and are drained by ReadArray and Read, while WriteArray's
 * bytes collect in delivered_ for the test to inspect. One mutex guards the queues and write
 * records; counters and flags are atomics.
 */
#include "platform/qt/VirtualSerialPort.h"

#include <algorithm>

std::atomic<bool> TFTVirtualSerialPort::failConstruction{false};
std::atomic<TFTVirtualSerialPort*> TFTVirtualSerialPort::lastMade{nullptr};

TFTVirtualSerialPort::TFTVirtualSerialPort(QObject* parent) : QObject(parent)
{
    if (failConstruction)
        throw EVirtualSerialPortError("control not available");
    lastMade = this;
}

TFTVirtualSerialPort::~TFTVirtualSerialPort()
{
    TFTVirtualSerialPort* self = this;
    // Clears lastMade only if it still points here, so destroying an older port does not erase a
    // newer port's pointer.
    lastMade.compare_exchange_strong(self, nullptr);
}

void TFTVirtualSerialPort::CreatePort(int n)
{
    ++createCalls;
    if (failCreate)
        throw EVirtualSerialPortError("COM name taken");
    createdPort = n;
}

void TFTVirtualSerialPort::RemovePort()
{
    ++removeCalls;
    createdPort = 0;
}

int TFTVirtualSerialPort::ReadArray(std::uint8_t* Data, int BytesToRead, int)
{
    ++readCalls;
    if (failReads)
        throw EVirtualSerialPortError("read failed");
    if (readsTakeNothing)
        return 0;
    std::lock_guard lock(mutex_);
    // Takes at most what is queued and ignores the time-out: asking for 10 with 4 queued copies 4
    // and returns 4.
    const int n = std::min(BytesToRead, static_cast<int>(input_.size()));
    std::copy_n(input_.begin(), n, Data);
    input_.erase(input_.begin(), input_.begin() + n);
    return n;
}

std::string TFTVirtualSerialPort::Read(int longBytesCount, int longTimeout, int& longBytesRead)
{
    std::string bytes(static_cast<std::size_t>(longBytesCount), '\0');
    longBytesRead = ReadArray(reinterpret_cast<std::uint8_t*>(bytes.data()), longBytesCount, longTimeout);
    // Shrinks the string to the bytes actually read, so a 0-byte read gives an empty string.
    bytes.resize(static_cast<std::size_t>(longBytesRead));
    return bytes;
}

void TFTVirtualSerialPort::WriteArray(const std::uint8_t* data, int count)
{
    std::lock_guard lock(mutex_);
    ++writeCalls_;
    // The call is counted and timed before the failure check, so failed attempts are recorded too;
    // with writeFailures at 2, the first two calls throw and the third delivers.
    writeAttempts_.push_back(Clock::now());
    if (writeFailures > 0) {
        --writeFailures;
        throw EVirtualSerialPortError("write failed");
    }
    delivered_.insert(delivered_.end(), data, data + count);
}

void TFTVirtualSerialPort::SetCts(int on)
{
    ++ctsWrites;
    cts_ = on;
}

int TFTVirtualSerialPort::InQUsedBytes() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(input_.size());
}

void TFTVirtualSerialPort::ApplicationWrites(const std::string& bytes)
{
    std::lock_guard lock(mutex_);
    input_.insert(input_.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> TFTVirtualSerialPort::Delivered() const
{
    std::lock_guard lock(mutex_);
    return delivered_;
}

std::vector<TFTVirtualSerialPort::Clock::time_point> TFTVirtualSerialPort::WriteAttempts() const
{
    std::lock_guard lock(mutex_);
    return writeAttempts_;
}

int TFTVirtualSerialPort::WriteCalls() const
{
    std::lock_guard lock(mutex_);
    return writeCalls_;
}
