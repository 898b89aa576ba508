#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include <QWidget>

#include "mux/Log.h"
#include "mux/MuxTypes.h"
#include "platform/Mutex.h"
#include "platform/qt/IFTVirtualSerialPort.h"

class QComboBox;
class QLabel;
class QObject;
class VPortFiller;

// The text of a line on a panel, "On" when not 0, else "Off"; the main window shows its lines and
// the "Python" setting the same way.
QString OnOff(int on);

// The panel of one virtual COM port: owns the port's control and writer thread and joins the
// port to its DLC of the engine. Built, shown and destroyed on the main thread; the engine's
// handlers run on the reader and engine threads. The main window destroys its panels only after
// the engine thread has ended, so no handler can run while a panel is destroyed.
//
// A close drains, as a serial port's does: what the closed session wrote is still sent, ahead of
// any byte of a next session, as the DLC's queue takes it, and only then do DTR off and the DLC's
// close go to the engine. What the module has not taken of a session kClosingWaitMs after that
// session's own close, or when the DLC is lost, or when the port is removed, is dropped and never
// sent later. The close of the DLC that the panel asks for itself takes nothing with it: a session
// that came after the request waits for the DLC's next opening.
class TVPortStatus : public QWidget {
public:
    using ControlMaker = std::function<std::unique_ptr<IFTVirtualSerialPort>()>;

    static constexpr std::uint32_t kClosingWaitMs = 30000;

    // With a control on a pseudo-terminal, TFTVirtualSerialPort.
    TVPortStatus(QWidget* owner, LogTarget* form, int k);
    // With the control that makeControl makes; when it throws, the panel has none.
    TVPortStatus(QWidget* owner, LogTarget* form, int k, const ControlMaker& makeControl);
    ~TVPortStatus() override;

    // Main thread.
    void SetSendFunction(PortWriteFunction send) EXCLUDES(forwardMutex_);
    // Removes the port when the name chosen differs from the one in use, so that the names that
    // one Apply moves between ports (a swap) are free before ApplyPortName makes any port.
    void ReleaseRenamedPort() EXCLUDES(forwardMutex_);
    void ApplyPortName() EXCLUDES(forwardMutex_);
    void Poll();
    void VSPortAxVComm(QObject* Sender, int EventType, int Value);
    void Label9Click(QObject* Sender);
    void CheckEscape() EXCLUDES(forwardMutex_);
    // Closed sessions' bytes are still on their way: the link must come up for them. Any thread.
    bool Draining() const { return draining_.load(); }

    // The engine's handlers: OnMuxData and OnMuxSignal on the reader thread, OnMuxLink on the
    // reader or engine thread, OnMuxReady (the grant, and with it the closed sessions' bytes) on
    // the engine thread. GrantClearToSend on any thread.
    int OnMuxData(const std::uint8_t* bytes, int length);
    void OnMuxSignal(SignalKind kind, std::uint8_t on);
    void OnMuxLink(std::uint8_t up) EXCLUDES(forwardMutex_);
    void OnMuxReady(std::uint8_t grant) EXCLUDES(forwardMutex_, ctsMutex_);
    void GrantClearToSend(std::uint8_t grant) EXCLUDES(ctsMutex_);

    // Each with forwardMutex_ held by its caller: ForwardFromApplication runs in the forwarding
    // for veData and at link-up, DrainInput in OnMuxLink (0) and in ForwardFromApplication,
    // FlushPendingPlus in ForwardFromApplication and CheckEscape. ForwardFromApplication reads
    // count bytes the application wrote and sends them on, and answers the bytes it took.
    int ForwardFromApplication(int count) REQUIRES(forwardMutex_);
    void FlushPendingPlus() REQUIRES(forwardMutex_);
    void DrainInput() REQUIRES(forwardMutex_);
    static int CountPlus(const std::uint8_t* data, int length);

    std::atomic<std::uint32_t> LastDataTick{0};
    std::atomic<std::int32_t> plusCount{0};
    // Written by SetSendFunction under forwardMutex_, on the main thread; read under that mutex,
    // and without it by Poll, on the main thread too.
    PortWriteFunction SendFunction;
    std::atomic<std::uint8_t> CtsGranted{1};
    VPortFiller* Filler = nullptr;            // owned
    std::unique_ptr<TLog> Log;
    std::unique_ptr<IFTVirtualSerialPort> VSPortAx;  // null when its creation failed
    std::atomic<std::int32_t> Dlci{0};
    std::atomic<std::int32_t> HeldOpen{0};
    std::atomic<std::int32_t> DCDOn{0};
    std::atomic<std::int32_t> CTSOn{0};
    std::atomic<std::int32_t> DSROn{0};
    std::atomic<std::int32_t> RIOn{0};
    QComboBox* SetupCombo = nullptr;  // the setup dialog's combo box of this port; not owned
    std::atomic<std::int32_t> RxBytes{0};
    std::atomic<std::int32_t> TxBytes{0};

    // Where the escape guard times read "now"; tests put their own clock here before any use.
    std::function<std::uint32_t()> Now;

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* VPortName = nullptr;
    QLabel* VPortStatus = nullptr;
    QLabel* VPortSpeed = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* LabelTxByte = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* LabelRxByte = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* LabelRTS = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* LabelDTR = nullptr;
    QLabel* Label9 = nullptr;
    QLabel* LabelCTS = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* LabelDCD = nullptr;
    QLabel* Label12 = nullptr;
    QLabel* LabelDSR = nullptr;
    QLabel* Label10 = nullptr;
    QLabel* LabelRI = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A session that has ended, while its bytes are on their way.
    struct ClosedSession {
        std::uint32_t deadline;       // Now() from which what is left of it is dropped
        bool queued = false;          // all its bytes are in the DLC's transmit ring
        std::uint64_t queuedEnd = 0;  // then where they end in the DLC's queued count
    };

    void createLabels();
    bool nameChanged() const;
    bool createPort(int n);
    void removePort() EXCLUDES(forwardMutex_);
    void onOpenClose();
    void askOpen() EXCLUDES(forwardMutex_);
    bool portOpened() const;
    void forwardWaiting() EXCLUDES(forwardMutex_);
    void forwardInOrder() REQUIRES(forwardMutex_);
    void forwardOpenSession() REQUIRES(forwardMutex_);
    bool linkUsable() const REQUIRES(forwardMutex_);
    void onLinkDown() REQUIRES(forwardMutex_);

    void beginDrain() EXCLUDES(forwardMutex_);
    void tickDrain() EXCLUDES(forwardMutex_);
    void dropAtRemoval() EXCLUDES(forwardMutex_);
    bool forwardClosedSessions() REQUIRES(forwardMutex_);
    bool forwardClosedSession(ClosedSession& session) REQUIRES(forwardMutex_);
    bool queued(ClosedSession& session) REQUIRES(forwardMutex_);
    bool closedBytesWait() const REQUIRES(forwardMutex_);
    void dropExpiredSessions() REQUIRES(forwardMutex_);
    void forgetSentSessions() REQUIRES(forwardMutex_);
    void dropClosedSession() REQUIRES(forwardMutex_);
    void dropDrain() REQUIRES(forwardMutex_);
    void endDrainIfOver() REQUIRES(forwardMutex_);
    int tenthsSinceData(std::uint32_t now) const;

    // Keeps apart, as they share the held plus characters and the send function, take from the
    // same control and feed the same transmit ring: the forwarding at link-up (reader thread), the
    // forwarding for veData, the escape check, a closed session's drain and SetSendFunction (main
    // thread), and the draining at link-down (reader or engine thread). ApplyPortName resets the
    // counts, and Poll makes its query, without it.
    //
    // Lock order: forwardMutex_ is the outermost lock of the port's data path. Held, it may take
    // ctsMutex_ (GrantClearToSend), the control's locks (ReadArray, InQUsedBytes) and the engine's
    // (PortWrite: a DLC's TxProducerMutex, or PortUseMutex and then the port's write lock); none of
    // those is held while it is taken. Since the main thread takes it at every tick, a thread of the
    // engine that holds it hands its log lines over through a LogHold.
    Mutex forwardMutex_ ACQUIRED_BEFORE(ctsMutex_);
    // The closed sessions, oldest first, until their bytes have gone or are dropped. Only the
    // oldest one not yet queued can own held plus characters: the open session holds them only
    // while every closed one is queued.
    std::deque<ClosedSession> closedSessions_ GUARDED_BY(forwardMutex_);
    // closedSessions_ is not empty; written under forwardMutex_, read without it by Draining.
    std::atomic<bool> draining_{false};
    // The panel asked the DLC to close and the engine has neither reported it down nor had the
    // request withdrawn by a next session's open.
    bool closeAsked_ GUARDED_BY(forwardMutex_) = false;
    // Keeps CtsGranted, CTSOn and the control's Cts in step across the three calling threads;
    // those are atomics, read without it.
    Mutex ctsMutex_;
};
