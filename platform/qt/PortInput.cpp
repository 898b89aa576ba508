#include "platform/qt/PortInput.h"

#include <algorithm>
#include <chrono>

#include "platform/qt/IFTVirtualSerialPort.h"

namespace {

constexpr std::size_t kBufferSize = 4096;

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
        front_ += bytes_.size();
        bytes_.clear();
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
        const auto ready = [this]() REQUIRES(mutex_) { return !bytes_.empty() || !portExists_ || opened_.load() == 0; };
        arrived_.WaitFor(mutex_, std::chrono::milliseconds(std::max(timeoutMs, 0)), ready);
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
    return kBufferSize - std::min(bytes_.size(), kBufferSize);
}

void PortInput::Append(const std::uint8_t* data, std::size_t length)
{
    {
        MutexLock lock(mutex_);
        bytes_.insert(bytes_.end(), data, data + length);
    }
    arrived_.NotifyAll();
}

std::uint64_t PortInput::End() const
{
    MutexLock lock(mutex_);
    return front_ + bytes_.size();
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

void PortInput::DropClosed()
{
    {
        MutexLock lock(mutex_);
        const std::size_t dropped = closedLeft();
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(dropped));
        front_ += dropped;
    }
    roomWake_.Signal();  // the buffer may have room again
}

void PortInput::TurnSession(int opened, std::uint64_t inputEnd)
{
    {
        MutexLock lock(mutex_);
        opened_.store(opened);
        if (opened == 0)
            closedEnd_ = std::max(closedEnd_, inputEnd);
    }
    arrived_.NotifyAll();
}

std::size_t PortInput::closedLeft() const
{
    const std::uint64_t left = closedEnd_ > front_ ? closedEnd_ - front_ : 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes_.size()));
}
