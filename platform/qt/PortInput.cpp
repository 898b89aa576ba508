/*
 * Keeps the application's bytes in a deque with positions counted from the port's first byte.
 * front_ is the position of the deque's first byte, end() lies just past its last byte, and each
 * ended session is recorded as such a position. Readers wait on arrived_ under mutex_. Read and
 * DropClosed signal roomWake_ after letting the lock go. Two flags track what an ended session
 * still has in the terminal: whether it is taken into the buffer or dropped in pieces.
 */
#include "platform/qt/PortInput.h"

#include <algorithm>
#include <chrono>

#include "platform/qt/IFTVirtualSerialPort.h"

namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr std::size_t kDropPiece = 4096;  // left-over that is dropped is read in pieces of this

}  // namespace

void PortInput::Open()
{
    MutexLock lock(mutex_);
    portExists_ = true;
}

void PortInput::Close()
{
    {
        MutexLock lock(mutex_);
        portExists_ = false;
        // Advancing front_ past the discarded bytes keeps positions continuous for the session
        // that follows.
        front_ += bytes_.size();
        bytes_.clear();
        ended_.clear();
        endLeftOver();
    }
    arrived_.NotifyAll();
}

int PortInput::Read(std::uint8_t* data, int count, int timeoutMs)
{
    if (count <= 0)
        return 0;
    if (data == nullptr)
        throw EVirtualSerialPortError("ReadArray: no buffer");
    bool wasFull = false;
    std::size_t taken = 0;
    {
        MutexLock lock(mutex_);
        if (!portExists_)
            throw EVirtualSerialPortError("ReadArray: no virtual port");
        // The wait returns at once when no application holds the port, so a reader waits only
        // while someone can still write. Otherwise it ends on a byte, on Close, or at the
        // time-out.
        const auto ready = [this]() REQUIRES(mutex_) { return !bytes_.empty() || !portExists_ || opened_.load() == 0; };
        arrived_.WaitFor(mutex_, std::chrono::milliseconds(std::max(timeoutMs, 0)), ready);
        // Room is signalled only if the buffer was full, since only then did it have none to
        // offer. For example, 4096 bytes held and 10 read leaves room for 10.
        wasFull = bytes_.size() >= kBufferSize;
        taken = std::min(bytes_.size(), static_cast<std::size_t>(count));
        std::copy_n(bytes_.begin(), taken, data);
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(taken));
        front_ += taken;
    }
    if (wasFull && taken > 0)
        roomWake_.Signal();
    return static_cast<int>(taken);
}

std::size_t PortInput::Room() const
{
    MutexLock lock(mutex_);
    return room();
}

void PortInput::Append(const std::uint8_t* data, std::size_t length)
{
    {
        MutexLock lock(mutex_);
        if (!portExists_)
            return;  // the watcher's last read of a port that is going
        bytes_.insert(bytes_.end(), data, data + length);
    }
    arrived_.NotifyAll();
}

void PortInput::EndSession()
{
    MutexLock lock(mutex_);
    // The record is the position just past the bytes taken so far: with front_ at 100 and 20 bytes
    // held, it is 120.
    ended_.push_back(end());
    leftOver_ = true;
    dropLeftOver_ = false;
}

void PortInput::BeginSession()
{
    MutexLock lock(mutex_);
    endLeftOver();
}

bool PortInput::LeftOverWaits() const
{
    MutexLock lock(mutex_);
    return leftOver_;
}

std::size_t PortInput::LeftOverRoom() const
{
    MutexLock lock(mutex_);
    return dropLeftOver_ ? kDropPiece : room();
}

void PortInput::AppendLeftOver(const std::uint8_t* data, std::size_t length)
{
    {
        MutexLock lock(mutex_);
        if (dropLeftOver_ || !portExists_ || ended_.empty())
            return;
        bytes_.insert(bytes_.end(), data, data + length);
        // Left-over that is taken still belongs to the ended session, so its record moves past it.
        ended_.back() = end();
    }
    arrived_.NotifyAll();
}

void PortInput::LeftOverTaken()
{
    MutexLock lock(mutex_);
    endLeftOver();
}

int PortInput::Used() const
{
    MutexLock lock(mutex_);
    return static_cast<int>(bytes_.size());
}

int PortInput::ClosedUsed() const
{
    MutexLock lock(mutex_);
    return static_cast<int>(closedLeft());
}

bool PortInput::ClosedTaken() const
{
    MutexLock lock(mutex_);
    // True when no session is in line. With two or more in line the first is complete, since only
    // the last can still have bytes in the terminal.
    return ended_.size() != 1 || !leftOver_;
}

void PortInput::DropClosed()
{
    {
        MutexLock lock(mutex_);
        if (ended_.empty())
            return;
        const std::size_t dropped = closedLeft();
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(dropped));
        front_ += dropped;
        // Only the last ended session can still have bytes in the terminal.
        if (ended_.size() == 1 && leftOver_)
            dropLeftOver_ = true;
        ended_.pop_front();
    }
    roomWake_.Signal();  // the buffer may have room again, or left-over is to be dropped
}

void PortInput::TurnSession(int opened)
{
    {
        MutexLock lock(mutex_);
        opened_.store(opened);
    }
    arrived_.NotifyAll();
}

std::size_t PortInput::room() const
{
    return kBufferSize - std::min(bytes_.size(), kBufferSize);
}

std::uint64_t PortInput::end() const
{
    return front_ + bytes_.size();
}

std::size_t PortInput::closedLeft() const
{
    if (ended_.empty())
        return 0;
    const std::uint64_t sessionEnd = ended_.front();
    const std::uint64_t left = sessionEnd > front_ ? sessionEnd - front_ : 0;
    // For example, with the record at 120, front_ at 100 and 50 bytes held, 20 are left. A record
    // already behind front_ gives 0.
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes_.size()));
}

void PortInput::endLeftOver()
{
    leftOver_ = false;
    dropLeftOver_ = false;
}
