#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>

#include <QObject>

#include "platform/Mutex.h"
#include "platform/UniqueFd.h"
#include "platform/qt/IFTVirtualSerialPort.h"

class QSocketNotifier;

// The virtual serial port control: one virtual COM port on a pseudo-terminal.
//
// CreatePort(n) publishes dosdevices/COMn as a symbolic link to the slave /dev/pts/N, marked as
// this run's (PortLink); the control keeps only the master. Applications open the link. A thread
// of the control watches the slave's opens and closes, the application's termios changes and its
// data; the events are raised by the event loop of the thread that owns the object (the Qt main
// thread), and those of a port that was removed meanwhile are dropped. Every other member is safe
// from any thread.
//
// The application's bytes are taken from the terminal into a bounded buffer only while Cts is on
// and the buffer has room; otherwise they wait in the terminal and the application's writes block,
// as CTS handshake would hold them back. An application on a pseudo-terminal cannot read the
// modem lines, so Cts, Dcd, Dsr and Ring are kept as values.
//
// A session runs from the first opener to the last closer. Cts goes off as its opening and its
// closing are told. At its close the application is gone and nothing holds its bytes back: all it
// left in the terminal is taken, and with what the buffer still held it stays first in line,
// counted by ClosedQUsedBytes, until it is read or dropped; a next session's bytes queue behind.
// For an application that set CRTSCTS the control plays RTS handshake from the terminal as it is:
// veRts 0 while a write to it would block, veRts 1 once the application has read it down.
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
    void WriteArray(const std::uint8_t* data, int count) override;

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
    void DropClosedBytes() override;
    int PortOpened() const override { return portOpened_.load(); }

private:
    struct Pty;
    struct WatchState;

    void removePort() REQUIRES(lifeMutex_);
    std::unique_ptr<Pty> withdraw() REQUIRES(lifeMutex_);
    void reportRemoval();
    std::unique_ptr<Pty> openPty();
    void unpublish(const Pty& pty);
    void awaitRoom(int master);

    void watch(Pty& pty, std::uint64_t generation);
    std::size_t roomToTake() const EXCLUDES(inputMutex_);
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
    std::size_t closedLeft() const REQUIRES(inputMutex_);
    void raise(std::uint64_t generation, int eventType, int value, std::uint64_t inputEnd = 0);
    void dispatchEvents();

    struct PendingEvent {
        std::uint64_t generation;
        int eventType;
        int value;
        std::uint64_t inputEnd;  // closing: where the session's bytes end in the input's count
    };
    void turnSession(const PendingEvent& event);

    std::atomic<int> cts_{0};
    std::atomic<int> dcd_{0};
    std::atomic<int> dsr_{0};
    std::atomic<int> ring_{0};
    std::atomic<int> portOpened_{0};  // turnSession stores it under inputMutex_, for ReadArray's wait
    std::atomic<std::uint64_t> generation_{0};    // counts the ports made; their late events are dropped
    std::atomic<std::uint64_t> dataEventFor_{0};  // the port whose veData is on its way, 0 when none
    std::atomic<int> writersWaiting_{0};          // WriteArray calls waiting for room now

    UniqueFd wakeFd_;  // eventfd: Cts or the buffer's room changed; the watcher clears it
    UniqueFd stopFd_;  // eventfd: the port is being removed; set until it is gone
    UniqueFd eventFd_;  // eventfd: events wait for the main thread
    QSocketNotifier* eventNotifier_ = nullptr;  // watches eventFd_ on the main thread; a child

    Mutex eventsMutex_;
    std::deque<PendingEvent> events_ GUARDED_BY(eventsMutex_);

    mutable Mutex inputMutex_;
    CondVar inputArrived_;
    std::deque<std::uint8_t> input_ GUARDED_BY(inputMutex_);
    std::uint64_t inputFront_ GUARDED_BY(inputMutex_) = 0;  // bytes handed out or dropped so far
    std::uint64_t closedEnd_ GUARDED_BY(inputMutex_) = 0;   // where the ended sessions' bytes end
    bool portExists_ GUARDED_BY(inputMutex_) = false;

    Mutex lifeMutex_;       // one CreatePort or RemovePort at a time, closing told included
    SharedMutex ptyMutex_;  // shared while the pty is written, exclusive to drop it
    std::unique_ptr<Pty> pty_ GUARDED_BY(ptyMutex_);
    Mutex writeMutex_;      // keeps the pieces of concurrent writers apart
    std::thread watcher_ GUARDED_BY(lifeMutex_);
};
