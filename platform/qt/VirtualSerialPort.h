#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include <QObject>

#include "platform/Mutex.h"
#include "platform/qt/IFTVirtualSerialPort.h"
#include "platform/qt/Polling.h"
#include "platform/qt/PortEvents.h"
#include "platform/qt/PortInput.h"
#include "platform/qt/RtsHandshake.h"

// The virtual serial port control: one virtual COM port on a pseudo-terminal.
//
// CreatePort(n) publishes dosdevices/COMn as a symbolic link to the slave /dev/pts/N, marked as
// this run's (PortLink); the control keeps only the master. Applications open the link. A thread
// of the control watches the slave's opens and closes, the application's termios changes and its
// data; the events are raised by the event loop of the thread that owns the object (the Qt main
// thread), and those of a port that was removed meanwhile are dropped (PortEvents). Every other
// member is safe from any thread.
//
// The application's bytes are taken from the terminal into a bounded buffer (PortInput) only while
// Cts is on and the buffer has room; otherwise they wait in the terminal and the application's
// writes block, as CTS handshake would hold them back. An application on a pseudo-terminal cannot
// read the modem lines, so Cts, Dcd, Dsr and Ring are kept as values.
//
// A session runs from the first opener to the last closer. Cts goes off as its opening and its
// closing are told. What a session that has ended wrote stays first in line, counted by
// ClosedQUsedBytes, until it is read or dropped; a next session's bytes queue behind. At its close
// the application is gone and Cts no longer holds its bytes back: what it left in the terminal is
// taken as the buffer has room, and the rest waits there, so that a next application that writes
// at once is held back as the first one was. What is still there when the next session begins
// counts as the next one's. For an application that set CRTSCTS the control plays RTS handshake
// (RtsHandshake).
//
// Lock order, outermost first; a lock may be taken while holding only those before it:
// - lifeMutex_ (CreatePort, RemovePort) before ptyMutex_, the input's lock and the events' lock.
//   The watcher thread is joined with it held: the watcher never takes lifeMutex_, ptyMutex_ or
//   writeMutex_, and waits for nothing but its descriptors.
// - lifeMutex_ before the locks of OnVComm's handler: RemovePort on the control's own thread tells
//   a held port's closing at once, under lifeMutex_. So CreatePort and RemovePort are never called
//   holding a lock that the handler takes.
// - writeMutex_ before ptyMutex_, taken shared for the write. A write that waits for room holds
//   both; RemovePort's stop ends that wait before it takes ptyMutex_ alone.
// - ptyMutex_, the input's lock (PortInput) and the events' lock (PortEvents) are leaves: nothing
//   is taken while one is held.
// - ReadArray, the counts and DropClosedBytes take only the input's lock, WriteArray writeMutex_
//   and ptyMutex_: a caller may hold its own lock across them (the port panel's forwarding lock).
// clang checks the order inside the control; the inner units' locks are private to them.
class TFTVirtualSerialPort final : public QObject, public IFTVirtualSerialPort {
    Q_OBJECT

public:
    explicit TFTVirtualSerialPort(QObject* parent = nullptr);
    ~TFTVirtualSerialPort() override;

    // Claims the name by PortLink's rule: a stale link (its run gone, or its terminal) is
    // replaced; the port of a live run, another's terminal in use or anything but a link into
    // /dev/pts is taken. Nothing is left behind when it throws.
    void CreatePort(int n) EXCLUDES(lifeMutex_) override;
    // Withdraws the link and closes the pseudo-terminal. Ends a WriteArray that waits for room.
    // PortOpened reads 0 afterwards. When an application held the port, its closing (veDtr 0,
    // veRts 0, veOpenClose) is told first: before this returns when called on the control's own
    // thread, else as events are.
    void RemovePort() EXCLUDES(lifeMutex_) override;

    // Waits for the first byte only while an application holds the port.
    int ReadArray(std::uint8_t* Data, int BytesToRead, int Timeout) override;
    // Returns once all count bytes are in the terminal, waiting for room as long as it takes;
    // with no application they stay there for the next opener.
    void WriteArray(const std::uint8_t* data, int count) EXCLUDES(writeMutex_, ptyMutex_) override;

    int Cts() const { return cts_.load(); }
    void SetCts(int on) override;
    int Dcd() const { return dcd_.load(); }
    void SetDcd(int on) override { dcd_.store(on); }
    int Dsr() const { return dsr_.load(); }
    void SetDsr(int on) override { dsr_.store(on); }
    int Ring() const { return ring_.load(); }
    void SetRing(int on) override { ring_.store(on); }

    // The bytes the control has taken from the terminal and not yet handed out.
    int InQUsedBytes() const override;
    int ClosedQUsedBytes() const override;
    bool ClosedSessionTaken() const override;
    void DropClosedBytes() override;
    int PortOpened() const override { return input_.Opened(); }

private:
    struct Pty;
    struct WatchState;

    void removePort() REQUIRES(lifeMutex_);
    std::unique_ptr<Pty> withdraw() REQUIRES(lifeMutex_);
    void reportRemoval() REQUIRES(lifeMutex_);
    std::unique_ptr<Pty> openPty();
    void unpublish(const Pty& pty);
    void awaitRoom(int master);

    void watch(Pty& pty, std::uint64_t generation);
    std::size_t roomToTake() const;
    void readOpenings(WatchState& state);
    void onOpening(WatchState& state, std::uint32_t mask);
    void confirmLastClose(WatchState& state);
    void opened(WatchState& state);
    void closed(WatchState& state);
    void takeLeftOver(WatchState& state);
    bool serviceMaster(WatchState& state, short revents);
    ssize_t readMaster(WatchState& state, std::size_t room);
    void take(WatchState& state, const std::uint8_t* data, std::size_t length);
    void readSettings(WatchState& state);
    void playRtsHandshake(WatchState& state);
    void deliver(const PortEvents::Event& event);
    void turnSession(const PortEvents::Event& event);

    std::atomic<int> cts_{0};
    std::atomic<int> dcd_{0};
    std::atomic<int> dsr_{0};
    std::atomic<int> ring_{0};

    EventFd wakeFd_;  // Cts or the buffer's room changed; the watcher clears it
    EventFd stopFd_;  // the port is being removed; set until it is gone
    PortEvents events_;
    PortInput input_;
    RtsHandshake rts_;

    Mutex lifeMutex_ ACQUIRED_BEFORE(ptyMutex_);  // one CreatePort or RemovePort at a time, closing told included
    Mutex writeMutex_ ACQUIRED_BEFORE(ptyMutex_);  // keeps the pieces of concurrent writers apart
    SharedMutex ptyMutex_;  // shared while the pty is written, exclusive to drop it
    std::unique_ptr<Pty> pty_ GUARDED_BY(ptyMutex_);
    std::thread watcher_ GUARDED_BY(lifeMutex_);
};
