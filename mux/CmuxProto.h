#pragma once

// The multiplexer engine: one worker thread that opens the module port, talks the module into
// multiplexer mode, runs DLCs 1 to 4 and their transmit scheduler, keeps the link alive and closes
// it down again. Three threads enter it: the main thread (start, the panels' calls, power saving),
// the engine thread (Execute and all that it calls) and the serial reader thread (the frame
// receiver, the frame handlers, and a panel's forwarding at link-up).
//
// What they share: the channels' and the engine's fields are atomics; the model text and the last
// port failure are each behind a small lock. The handler table is two plain pointers per entry:
// the main window binds it before the first Start and never changes it, so the reader and engine
// threads read it without a lock. Frames are written by all three threads (the engine thread's
// steps and transmit pass, the main thread's breaks, the reader thread's answers to a UA and to a
// test command), each whole: the sender holds the port's use lock shared and, inside it, the
// port's write lock, so that no other frame comes between its octets.
//
// Lock order, outermost first: a panel's forwarding lock (vport), then a DLC's TxProducerMutex or
// PortUseMutex, then the port's write lock (SerialPort::Lock). TxProducerMutex and PortUseMutex are
// never held together. A thread that holds any of them hands its log lines over through a LogHold:
// it must not wait for the main thread, which takes the same locks.
//
//   main thread   --Start/PortWrite/RequestOpen--> Channels[1..4] --engine thread--> module port
//   reader thread --PortWrite at link-up---------> Channels[1..4]
//   module port   --reader thread--> OnUa/OnUih --Handlers[1..4]--> port panels

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mux/Deframer.h"
#include "mux/Log.h"
#include "mux/MuxTypes.h"
#include "mux/SpscRing.h"
#include "mux/serial.h"
#include "platform/Diagnostics.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"

enum ChannelState : std::uint8_t {
    csClosed = 0,
    csOpening = 1,      // SABM sent, waiting for UA
    csEstablished = 2,
    csClosing = 3,      // DISC sent
};

// What a panel asked for and the channel step has not yet acted on.
enum ChannelRequest : std::uint8_t {
    rqNone = 0,
    rqOpen = 1,
    rqClose = 2,
};

inline constexpr int kTxRingSize = 131072;  // holds at most kTxRingSize - 1 bytes

// One DLC. Entry 0 of the engine's table belongs to the control channel and is never opened.
struct MuxChannel {
    // V.24 bits of the modem-status words.
    static constexpr std::uint32_t kRtc = 0x04;  // ready to communicate: DTR, DSR
    static constexpr std::uint32_t kRtr = 0x08;  // ready to receive: RTS, CTS
    static constexpr std::uint32_t kIc = 0x40;   // incoming call
    static constexpr std::uint32_t kDv = 0x80;   // data valid

    std::atomic<ChannelState> State{csClosed};
    std::atomic<ChannelRequest> Request{rqNone};
    std::atomic<std::uint32_t> LastModemStatus{0};  // V.24 octet of the last MSC sent
    std::atomic<std::uint32_t> MyModemStatus{0};    // wanted towards the module: 0x04 DTR, 0x08 RTS
    std::atomic<std::uint32_t> HisModemStatus{0};   // the module's last V.24 octet for this DLC
    // The consumer is the engine thread; a producer stores TxWrite once all bytes of a write are in
    // place (SpscRing).
    std::uint8_t TxRing[kTxRingSize] = {};
    std::atomic<std::int32_t> TxRead{0};
    std::atomic<std::int32_t> TxWrite{0};
    std::atomic<std::int32_t> Timer{0};  // ms since the last SABM or DISC
    // The bytes ever queued in TxRing, and of those the ones sent or dropped: a count taken from
    // TxQueued marks a place in the stream that tells exactly when the ring has passed it.
    // TxQueued is the producers', TxSent the consumer's; a fresh ring sets them level.
    std::atomic<std::uint64_t> TxQueued{0};
    std::atomic<std::uint64_t> TxSent{0};
    // A panel asked the ring to be dropped up to this TxQueued count; the consumer acts on it.
    std::atomic<std::uint64_t> TxDropMark{0};
    // Serialises the producers of TxRing (main thread, reader thread at link-up); the consumer
    // takes no lock, so the ring's fields are not guarded by it.
    Mutex TxProducerMutex;

    SpscRing<kTxRingSize> Tx() { return {TxRing, TxRead, TxWrite}; }
};

class CMuxProtocol : public TThread, private FrameHandler {
public:
    // Resumes the engine thread at once.
    explicit CMuxProtocol(LogTarget* form);
    // Terminates, wakes and waits for the engine thread; the module port is closed by then.
    ~CMuxProtocol() override;

    // Main thread. Start answers 1 when the module port failed to open, else 0.
    int Start(int comPort, std::uint32_t baud, bool pythonOn);
    void Wake();
    void SetPowerSaving(bool enter);

    // The port panels' calls, main thread (PortWrite also on the reader thread); DLCI 1 to 4.
    bool PortWrite(int dlci, const std::uint8_t* data, int length, int brk);
    // Answers whether it withdrew a close that the channel step had not acted on yet.
    bool RequestOpen(int dlci);
    void RequestClose(int dlci);
    void SetDtr(int dlci, bool on);
    void SetRts(int dlci, bool on);
    bool IsEstablished(int dlci) const;
    // Bytes waiting in the DLC's transmit ring; any thread.
    int QueuedBytes(int dlci) const;
    // The bytes queued on the DLC so far, a mark for SentUpTo and DropQueued; any thread.
    std::uint64_t QueuedCount(int dlci) const;
    // The ring has sent, or dropped, every byte queued before the mark; any thread.
    bool SentUpTo(int dlci, std::uint64_t mark) const;
    // Drops what the DLC's transmit ring holds of the bytes queued before the mark, never a byte
    // queued after it. The engine thread does it at its next visit of the established DLC; any
    // thread.
    void DropQueued(int dlci, std::uint64_t mark);

    // A consistent copy of the module's model text (empty until the AT dialogue found it).
    std::string ModelTextCopy() const;

    // Bound by the main window before the first Start, read without a lock afterwards.
    MuxHandlers Handlers[5];
    std::atomic<MuxState> State{msIdle};
    std::atomic<MuxStep> Step{stNone};

protected:
    // Hold keeps the thread from running, so that tests drive Tick and TransmitPass themselves.
    enum class EngineThread { Resume, Hold };
    CMuxProtocol(LogTarget* form, EngineThread thread);

    void Execute() override;
    // The device of each new module port, main thread; tests put one of their own in its place.
    virtual std::unique_ptr<SerialDevice> MakeSerialDevice();

    // Engine thread. Each answers the engine's next wait in ms.
    int Tick(int elapsed);
    int RunStep(int elapsed);
    int TearDown();
    int StartupStep(int elapsed);
    int KeepAliveStep(int elapsed);

    // The DLC machine and the transmit scheduler, engine thread.
    int StepChannel(int dlci, int elapsed);
    bool TransmitPass();  // true when the pass sent modem status and nothing else
    int SendPendingModemStatus();
    int SendChannelData(int dlci);
    bool QueueBelow(int dlci, bool afterWrite);

    // Frame senders; each writes one whole frame under the module port's write lock, any thread.
    void SendFrame(const std::uint8_t* header, int headerCount, const std::uint8_t* info, int length);
    void SendUih(int dlci, const std::uint8_t* data, int length);
    void SendModemStatus(int dlci, std::uint8_t v);
    void SendBreak(int dlci, std::uint8_t v);
    void SendSabm(int dlci);
    void SendDisc(int dlci);
    void SendTest();

    // The frame receiver and its handlers, reader thread.
    void ResetDeframer();
    void OnSerialData(const std::uint8_t* data, int length);
    void OnUa(int dlci) override;
    void OnUih(int dlci, const std::uint8_t* frame, int count) override;

    LogTarget* const Form;
    std::unique_ptr<TLog> Log;
    std::atomic<std::int32_t> SabmTimer{0};
    std::atomic<std::int32_t> TestTimer{0};
    std::atomic<std::int32_t> SilenceTimer{0};
    std::atomic<std::int32_t> TestMisses{0};
    MuxChannel Channels[5];
    Event WakeEvent{false, false};
    std::atomic<std::int32_t> RetryCount{0};
    std::atomic<std::int32_t> ComPort{0};
    std::atomic<std::uint32_t> Baud{0};

private:
    static constexpr int kIdleWait = 1000;     // ms between ticks while no module port is open
    static constexpr int kPortOpenWait = 10;   // ms between passes while one is
    static constexpr int kTearDownWait = 100;  // ms once, right after a teardown

    void SendCloseDown();
    void WriteToModule(const std::uint8_t* bytes, int count) EXCLUDES(PortUseMutex);
    void ClosePort() EXCLUDES(PortUseMutex);
    // What goes to the module before the SABM on DLCI 0: nothing after the AT dialogue, "AT\r" at
    // a start with "Python" on.
    enum class WakeUp { None, PlainAt };
    int HandOverToMultiplexer(WakeUp wakeUp);
    // Writes why the module port failed to standard error, unless that is what was written last.
    void ReportPortFailure(SerialPort& port);
    // A line change that the link needs was refused: reported, and the link is torn down.
    int TearDownRefused(SerialPort& port);
    void TakeModemStatus(const std::uint8_t* info, int n);
    void EchoTest(const std::uint8_t* frame, int count, int infoStart);
    void ApplyDropMark(MuxChannel& channel);
    bool SendModemStatusChange(int dlci);
    bool CloseOnRequest(int dlci);
    void CloseChannelOnce(int dlci);
    void EstablishChannel(int dlci);

    Deframer Receiver{*this};
    // Guards the use of ModulePort by the main and reader threads against its closing: senders
    // hold it shared while they write, the engine thread takes it alone to clear ModulePort. That
    // is an atomic, set by Start: the engine thread, the only one that clears it, reads it
    // without the lock.
    SharedMutex PortUseMutex;
    mutable Mutex ModelTextMutex;
    char ModelText[128] GUARDED_BY(ModelTextMutex) = {};
    // The module port's failures, each new one written; forgotten once a port opens.
    DiagnosticUnlessRepeated ModulePortFailures;
    // What the module ports of every start have refused of DTR and RTS, each reason written once.
    DiagnosticOnce ModemLineRefusals;
};

// The engine, set by the main window's constructor.
extern CMuxProtocol* MuxProtocol;
// The open module port, or null.
extern std::atomic<SerialPort*> ModulePort;
// The DLCI that the transmit pass visits next: 1 to 4, process-wide, never reset.
extern std::atomic<int> TxCursor;
