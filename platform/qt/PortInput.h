#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/Mutex.h"
#include "platform/qt/Polling.h"

// The application's bytes that the virtual-port control has taken from the terminal and not yet
// handed out, a bounded buffer, with the sessions' accounting: the bytes of sessions that have
// ended stay first in line, counted apart, until they are read or dropped; while the port exists
// a reader waits for the first byte as long as an application holds it.
//
// Threads: Append and End on the watcher; Read, the counts and DropClosed on any; TurnSession on
// the control's own; Open, Close and ForgetOpened under the control's life lock. mutex_ is a leaf:
// nothing is taken while it is held, and the wake is signalled after it is let go.
class PortInput {
public:
    // roomWake is signalled when a read of a full buffer, or a drop, may have made room.
    explicit PortInput(EventFd& roomWake) : roomWake_(roomWake) {}

    // The port exists from Open to Close; Close drops what is left and ends waiting readers.
    void Open() EXCLUDES(mutex_);
    void Close() EXCLUDES(mutex_);

    // ReadArray's: throws EVirtualSerialPortError without a buffer or a port.
    int Read(std::uint8_t* data, int count, int timeoutMs) EXCLUDES(mutex_);
    // Room for more of the application's bytes.
    std::size_t Room() const EXCLUDES(mutex_);
    // Takes the application's bytes, whatever the room; wakes waiting readers.
    void Append(const std::uint8_t* data, std::size_t length) EXCLUDES(mutex_);
    // Where the bytes taken so far end, counted from the port's first.
    std::uint64_t End() const EXCLUDES(mutex_);

    int Used() const EXCLUDES(mutex_);
    int ClosedUsed() const EXCLUDES(mutex_);
    void DropClosed() EXCLUDES(mutex_);

    int Opened() const { return opened_.load(); }
    // A session opens, or closes with its bytes ending at inputEnd; wakes waiting readers.
    void TurnSession(int opened, std::uint64_t inputEnd) EXCLUDES(mutex_);
    // PortOpened reads 0 from now on; answers whether an application held the port.
    bool ForgetOpened() { return opened_.exchange(0) != 0; }

private:
    std::size_t closedLeft() const REQUIRES(mutex_);

    EventFd& roomWake_;
    std::atomic<int> opened_{0};  // TurnSession stores it under mutex_, for Read's wait

    mutable Mutex mutex_;
    CondVar arrived_;
    std::deque<std::uint8_t> bytes_ GUARDED_BY(mutex_);
    std::uint64_t front_ GUARDED_BY(mutex_) = 0;      // bytes handed out or dropped so far
    std::uint64_t closedEnd_ GUARDED_BY(mutex_) = 0;  // where the ended sessions' bytes end
    bool portExists_ GUARDED_BY(mutex_) = false;
};
