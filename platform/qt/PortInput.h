#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/Mutex.h"
#include "platform/qt/Polling.h"

// The application's bytes that the virtual-port control has taken from the terminal and not yet
// handed out, a bounded buffer, with the sessions' accounting. Each session that has ended keeps
// a record of where its bytes end, first in line, until the control's user goes on to the next
// one. What an ended session left in the terminal beyond the buffer's room stays there, holding a
// next application's writes back, and is taken as room comes: its own until the terminal is
// found empty or a next session begins, which then owns what is still there. While the port
// exists a reader waits for the first byte as long as an application holds it.
//
// Threads: Append, EndSession, BeginSession, the left-over calls on the watcher; Read, the counts
// and DropClosed on any; TurnSession on the control's own; Open, Close and ForgetOpened under the
// control's life lock. mutex_ is a leaf: nothing is taken while it is held, and the wake is
// signalled after it is let go.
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
    // Takes bytes of the session that holds the port; wakes waiting readers.
    void Append(const std::uint8_t* data, std::size_t length) EXCLUDES(mutex_);

    // The session that held the port has ended: its record ends where the bytes taken so far end,
    // and grows with the left-over taken until the terminal is found empty or BeginSession.
    void EndSession() EXCLUDES(mutex_);
    // A session begins: what an ended one left in the terminal is the new one's from now.
    void BeginSession() EXCLUDES(mutex_);
    // The last ended session still has bytes in the terminal.
    bool LeftOverWaits() const EXCLUDES(mutex_);
    // How much of them to take now: the buffer's room, or a piece when they are to be dropped.
    std::size_t LeftOverRoom() const EXCLUDES(mutex_);
    // Takes, or drops, bytes that the last ended session left in the terminal.
    void AppendLeftOver(const std::uint8_t* data, std::size_t length) EXCLUDES(mutex_);
    // The terminal has nothing more of the last ended session.
    void LeftOverTaken() EXCLUDES(mutex_);

    int Used() const EXCLUDES(mutex_);
    // Of the first ended session still in line: its bytes in the buffer, and whether the terminal
    // has nothing more of it.
    int ClosedUsed() const EXCLUDES(mutex_);
    bool ClosedTaken() const EXCLUDES(mutex_);
    // Drops what is left of the first ended session, in the terminal too, and goes on to the next.
    void DropClosed() EXCLUDES(mutex_);

    int Opened() const { return opened_.load(); }
    // A session opens or closes for the control's user; wakes waiting readers.
    void TurnSession(int opened) EXCLUDES(mutex_);
    // PortOpened reads 0 from now on; answers whether an application held the port.
    bool ForgetOpened() { return opened_.exchange(0) != 0; }

private:
    std::size_t room() const REQUIRES(mutex_);
    std::uint64_t end() const REQUIRES(mutex_);
    std::size_t closedLeft() const REQUIRES(mutex_);
    void endLeftOver() REQUIRES(mutex_);

    EventFd& roomWake_;
    std::atomic<int> opened_{0};  // TurnSession stores it under mutex_, for Read's wait

    mutable Mutex mutex_;
    CondVar arrived_;
    std::deque<std::uint8_t> bytes_ GUARDED_BY(mutex_);
    std::uint64_t front_ GUARDED_BY(mutex_) = 0;  // bytes handed out or dropped so far
    // Where the bytes of each ended session still in line end, counted from the port's first,
    // oldest first.
    std::deque<std::uint64_t> ended_ GUARDED_BY(mutex_);
    // The last ended session still has bytes in the terminal: the last end grows as they come,
    // unless that session is dropped and they are to be dropped as they are taken.
    bool leftOver_ GUARDED_BY(mutex_) = false;
    bool dropLeftOver_ GUARDED_BY(mutex_) = false;
    bool portExists_ GUARDED_BY(mutex_) = false;
};
