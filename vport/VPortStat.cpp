#include "vport/VPortStat.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>

#include "mux/CmuxProto.h"
#include "platform/ComName.h"
#include "platform/Diagnostics.h"
#include "platform/Tick.h"
#include "platform/qt/FormFont.h"
#include "platform/qt/VirtualSerialPort.h"
#include "vport/VPortFiller.h"

namespace {

constexpr int kClientWidth = 237;
constexpr int kClientHeight = 183;

constexpr std::uint8_t kPlus = 0x2B;
constexpr int kEscapeMinPlus = 3;
constexpr int kPauseBefore = 2;       // tenths of a second before the plus characters
constexpr int kPauseAfter = 5;        // more than this after them makes the break
constexpr int kPlusAsDataPause = 10;  // more than this sends fewer held plus characters as data
constexpr int kReadTimeoutMs = 4096;
constexpr int kDrainChunk = 256;
constexpr int kClosedChunk = 4096;  // a closed session's bytes are read and sent in pieces of this

const QString kNoLine = QStringLiteral("-");

// The failure to make a virtual port last told on standard error: one record for the four panels,
// as a panel tries again only with a new name. Main thread only.
DiagnosticUnlessRepeated& VirtualPortFailures()
{
    static DiagnosticUnlessRepeated failures;
    return failures;
}

}  // namespace

QString OnOff(int on)
{
    return on != 0 ? QStringLiteral("On") : QStringLiteral("Off");
}

TVPortStatus::TVPortStatus(QWidget* owner, LogTarget* form, int k)
    : TVPortStatus(owner, form, k, [] { return std::make_unique<TFTVirtualSerialPort>(); })
{
}

TVPortStatus::TVPortStatus(QWidget* owner, LogTarget* form, int k, const ControlMaker& makeControl)
    : QWidget(owner), Log(std::make_unique<TLog>("Virtual" + std::to_string(k), form)), Now(GetTickCount)
{
    createLabels();
    setWindowTitle(QStringLiteral("VPortStatus"));
    resize(kClientWidth, kClientHeight);

    try {
        VSPortAx = makeControl();
    } catch (...) {
        return;  // no control, and with it no writer thread
    }
    VSPortAx->OnVComm = [this](QObject* sender, int eventType, int value) { VSPortAxVComm(sender, eventType, value); };
    GrantClearToSend(0);
    Filler = new VPortFiller(this, form, k);
    Filler->VSPortAx = VSPortAx.get();
    Filler->Resume();
}

// The engine thread has ended before this runs, so only the writer thread can still call the
// control: it is stopped and waited for before the control goes.
TVPortStatus::~TVPortStatus()
{
    if (VSPortAx == nullptr)
        return;
    VSPortAx->OnVComm = nullptr;  // a panel that goes needs no closing
    try {
        VSPortAx->RemovePort();
    } catch (...) {
        // A destructor cannot pass it on; the control's own destructor tries once more.
    }
    Filler->Terminate();
    Filler->Wake();
    delete Filler;  // waits for the thread; the control goes after it
}

void TVPortStatus::createLabels()
{
    setFont(FormFont(kFormFontPixels));
    const QFont firstGroup = FormFont(kLargeFontPixels);
    QFont firstGroupBold = firstGroup;
    firstGroupBold.setBold(true);

    const auto place = [this](const char* caption, int left, int top, const QFont* font) {
        auto* label = new QLabel(QString::fromLatin1(caption), this);
        if (font != nullptr)
            label->setFont(*font);
        label->setGeometry(left, top, kClientWidth - left, label->sizeHint().height());
        return label;
    };
    Label1 = place("Virtual Port:", 8, 11, &firstGroup);
    Label2 = place("Status:", 8, 32, &firstGroup);
    Label3 = place("BaudRate:", 8, 56, &firstGroup);
    VPortName = place("VPortName", 104, 11, &firstGroupBold);
    VPortStatus = place("VPortStatus", 104, 32, &firstGroupBold);
    VPortSpeed = place("VPortSpeed", 104, 56, &firstGroup);
    Label4 = place("Tx Bytes", 104, 78, &firstGroup);
    LabelTxByte = place("TX", 112, 96, &firstGroup);
    Label5 = place("Rx Bytes", 104, 134, &firstGroup);
    LabelRxByte = place("RX", 112, 152, &firstGroup);

    Label6 = place("RTS:", 8, 80, nullptr);
    LabelRTS = place("LabelRTS", 44, 80, nullptr);
    Label7 = place("DTR:", 8, 96, nullptr);
    LabelDTR = place("LabelDTR", 44, 96, nullptr);
    Label9 = place("CTS:", 8, 120, nullptr);
    LabelCTS = place("LabelCTS", 44, 120, nullptr);
    Label8 = place("DCD:", 8, 136, nullptr);
    LabelDCD = place("LabelDCD", 44, 136, nullptr);
    Label12 = place("DSR:", 8, 152, nullptr);
    LabelDSR = place("LabelDSR", 44, 152, nullptr);
    Label10 = place("RI:", 8, 168, nullptr);
    LabelRI = place("LabelRI", 44, 168, nullptr);

    // The caption label ends where its value begins, so that a click on "CTS:" is Label9's.
    Label9->resize(LabelCTS->x() - Label9->x(), Label9->height());
    Label9->setCursor(Qt::PointingHandCursor);
    Label9->installEventFilter(this);
}

bool TVPortStatus::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Label9 && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        Label9Click(Label9);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TVPortStatus::SetSendFunction(PortWriteFunction send)
{
    MutexLock lock(forwardMutex_);
    SendFunction = send;
}

bool TVPortStatus::nameChanged() const
{
    return SetupCombo->currentText() != VPortName->text();
}

void TVPortStatus::ReleaseRenamedPort()
{
    if (VSPortAx == nullptr || !nameChanged())
        return;
    try {
        removePort();
    } catch (const std::exception&) {
        // ApplyPortName removes it again and shows the failure.
    }
}

void TVPortStatus::ApplyPortName()
{
    if (!nameChanged())
        return;
    const QString text = SetupCombo->currentText();

    if (parentWidget() != nullptr)
        setGeometry(parentWidget()->contentsRect());
    show();

    VPortName->setText(text);
    if (text == QLatin1String(com::kNotUsed)) {
        VPortStatus->setText(QString());
    } else {
        const int n = com::NumberOf(text.toStdString());
        VPortName->setText(QString::fromStdString(com::Name(n)));
        if (!createPort(n)) {
            VPortStatus->setText(QStringLiteral("Error"));
            return;
        }
        VPortStatus->setText(QStringLiteral("Idle"));
    }

    VPortSpeed->setText(QString());
    for (QLabel* line : {LabelDTR, LabelRTS, LabelDCD, LabelRI, LabelDSR, LabelCTS})
        line->setText(kNoLine);
    LabelTxByte->setText(QStringLiteral("0"));
    LabelRxByte->setText(QStringLiteral("0"));
    TxBytes = 0;
    RxBytes = 0;
    plusCount = 0;
    LastDataTick = Now();
}

// A panel without a control shows its port as failed. Offscreen nobody sees "Error", so the
// control's reason goes to standard error, once while it stays the last one told.
bool TVPortStatus::createPort(int n)
{
    if (VSPortAx == nullptr)
        return false;
    try {
        removePort();
        VSPortAx->CreatePort(n);
    } catch (const std::exception& error) {
        VirtualPortFailures().Write("cannot make virtual port " + com::Name(n) + ": " + error.what());
        return false;
    }
    VirtualPortFailures().Forget();
    return true;
}

// Its sessions' bytes go with the port, also when its link could not be withdrawn.
void TVPortStatus::removePort()
{
    try {
        VSPortAx->RemovePort();
    } catch (...) {
        dropAtRemoval();
        throw;
    }
    dropAtRemoval();
}

void TVPortStatus::Poll()
{
    LabelTxByte->setText(QString::number(TxBytes.load()));
    LabelRxByte->setText(QString::number(RxBytes.load()));
    CheckEscape();
    // Without a send function (a port name that failed to convert ended the settings pass before
    // it was handed out) the DLC counts as down.
    GrantClearToSend(SendFunction.IsSet() && SendFunction(Dlci, nullptr, 0, 0) ? 1 : 0);
    tickDrain();
}

void TVPortStatus::VSPortAxVComm(QObject* /*Sender*/, int EventType, int Value)
{
    switch (EventType) {
    case veOpenClose:
        onOpenClose();
        break;
    case veData:
        if (MuxProtocol->IsEstablished(Dlci))
            forwardWaiting();
        break;
    case veDtr:
        // DTR off is told only at a closing; it goes to the module once the output has drained.
        if (Value != 0)
            MuxProtocol->SetDtr(Dlci, true);
        LabelDTR->setText(OnOff(Value));
        break;
    case veRts:
        MuxProtocol->SetRts(Dlci, Value != 0);
        Filler->RtsOn = static_cast<std::uint8_t>(Value);
        Filler->Wake();
        LabelRTS->setText(OnOff(Value));
        break;
    case veBaud:
        VPortSpeed->setText(QString::number(Value));
        break;
    case veRtsControl:
        Filler->DeliverAlways = Value == kRtsHandshake ? 0 : 1;
        break;
    default:
        break;
    }
}

void TVPortStatus::onOpenClose()
{
    GrantClearToSend(0);
    if (VSPortAx->PortOpened() != 0) {
        VSPortAx->SetDsr(0);
        VSPortAx->SetRing(0);
        VSPortAx->SetDcd(0);
        VPortStatus->setText(QStringLiteral("Opened"));
        askOpen();
        LabelTxByte->setText(QStringLiteral("0"));
        LabelRxByte->setText(QStringLiteral("0"));
        TxBytes = 0;
        RxBytes = 0;
        HeldOpen = 1;
    } else {
        VPortStatus->setText(QStringLiteral("Idle"));
        VPortSpeed->setText(QString());
        HeldOpen = 0;
        beginDrain();
    }
}

// An open that withdraws the panel's own close keeps the DLC as it is.
void TVPortStatus::askOpen()
{
    MutexLock lock(forwardMutex_);
    if (MuxProtocol->RequestOpen(Dlci))
        closeAsked_ = false;
}

bool TVPortStatus::portOpened() const
{
    return VSPortAx != nullptr && VSPortAx->PortOpened() != 0;
}

// Main thread (veData, ticks, closes) or reader thread (link-up).
void TVPortStatus::forwardWaiting()
{
    MutexLock lock(forwardMutex_);
    forwardInOrder();
}

// The closed sessions' bytes, oldest first, as the DLC's queue takes them, then the open
// session's behind them; the drain ends once all of theirs has gone.
void TVPortStatus::forwardInOrder()
{
    dropExpiredSessions();
    if (forwardClosedSessions() && linkUsable() && portOpened())
        forwardOpenSession();
    forgetSentSessions();
    endDrainIfOver();
}

// Ends when the application has nothing more waiting, or when a pass takes no bytes (port
// closed, read failed).
void TVPortStatus::forwardOpenSession()
{
    for (int waiting = VSPortAx->InQUsedBytes(); waiting != 0; waiting = VSPortAx->InQUsedBytes()) {
        if (ForwardFromApplication(waiting) == 0)
            break;
    }
}

// A DLC that the panel asked to close carries nothing more: its ring would go with it.
bool TVPortStatus::linkUsable() const
{
    return !closeAsked_ && MuxProtocol->IsEstablished(Dlci);
}

// The close this panel asked for takes nothing with it; any other loss of the DLC drops what it
// would have carried, and what the application has written so far.
void TVPortStatus::onLinkDown()
{
    if (closeAsked_) {
        closeAsked_ = false;
        return;
    }
    dropDrain();
    DrainInput();
}

// Main thread: each session's closing wait counts from its own close.
void TVPortStatus::beginDrain()
{
    MutexLock lock(forwardMutex_);
    closedSessions_.push_back(ClosedSession{Now() + kClosingWaitMs});
    draining_ = true;
    forwardInOrder();
}

void TVPortStatus::tickDrain()
{
    if (VSPortAx == nullptr || !draining_)
        return;
    forwardWaiting();
}

// Main thread, once the port is gone: its sessions' bytes go with it.
void TVPortStatus::dropAtRemoval()
{
    MutexLock lock(forwardMutex_);
    dropDrain();
}

// Answers whether every closed session is queued.
bool TVPortStatus::forwardClosedSessions()
{
    for (ClosedSession& session : closedSessions_) {
        if (!session.queued && !forwardClosedSession(session))
            return false;
    }
    return true;
}

// The session's bytes while the link is usable and the grant is on, so that the DLC's queue is
// held to an open session's thresholds; its held plus characters first: the session is over, so
// they are data, never an escape. Without a send function they are dropped, as an open
// session's are. Answers whether all of it is queued now.
bool TVPortStatus::forwardClosedSession(ClosedSession& session)
{
    if (!SendFunction.IsSet()) {
        VSPortAx->DropClosedBytes();
        plusCount = 0;
        return queued(session);
    }
    std::vector<std::uint8_t> chunk(kClosedChunk);
    for (;;) {
        const int left = VSPortAx->ClosedQUsedBytes();
        if (left == 0 && plusCount == 0) {
            // With the rest of it still in the terminal, it goes on once that comes.
            return VSPortAx->ClosedSessionTaken() && queued(session);
        }
        if (!linkUsable() || CtsGranted == 0)
            return false;
        FlushPendingPlus();
        if (left == 0)
            continue;
        int length = 0;
        try {
            length = std::clamp(VSPortAx->ReadArray(chunk.data(), std::min(left, kClosedChunk), 0), 0, left);
        } catch (...) {
            return false;
        }
        if (length == 0)
            return false;
        GrantClearToSend(SendFunction(Dlci, chunk.data(), length, 0) ? 1 : 0);
        TxBytes += length;
    }
}

// Nothing is left of the session in the control: on to the next one. Its bytes end where the
// DLC's queue stands now.
bool TVPortStatus::queued(ClosedSession& session)
{
    VSPortAx->DropClosedBytes();
    session.queued = true;
    session.queuedEnd = MuxProtocol->QueuedCount(Dlci);
    return true;
}

// A closed session's bytes or held plus characters wait to be queued.
bool TVPortStatus::closedBytesWait() const
{
    return !closedSessions_.empty() && !closedSessions_.back().queued;
}

void TVPortStatus::dropExpiredSessions()
{
    while (!closedSessions_.empty() && static_cast<std::int32_t>(Now() - closedSessions_.front().deadline) >= 0)
        dropClosedSession();
}

// A ring of a DLC that is not up holds nothing that will be sent: it starts afresh with the DLC.
void TVPortStatus::forgetSentSessions()
{
    while (!closedSessions_.empty() && closedSessions_.front().queued
           && (!MuxProtocol->IsEstablished(Dlci) || MuxProtocol->SentUpTo(Dlci, closedSessions_.front().queuedEnd)))
        closedSessions_.pop_front();
}

// What is left of the oldest closed session: in the DLC's ring up to its end or, while some of it
// is still in the control, all the ring holds, as nothing of a later session is queued yet.
void TVPortStatus::dropClosedSession()
{
    const ClosedSession session = closedSessions_.front();
    closedSessions_.pop_front();
    if (!session.queued) {
        VSPortAx->DropClosedBytes();
        plusCount = 0;
    }
    MuxProtocol->DropQueued(Dlci, session.queued ? session.queuedEnd : MuxProtocol->QueuedCount(Dlci));
}

void TVPortStatus::dropDrain()
{
    while (!closedSessions_.empty())
        dropClosedSession();
    endDrainIfOver();
}

// With no session holding the port, DTR drops and the DLC closes; the engine tells the module DTR
// off first.
void TVPortStatus::endDrainIfOver()
{
    if (!draining_ || !closedSessions_.empty())
        return;
    draining_ = false;
    if (portOpened())
        return;
    MuxProtocol->SetDtr(Dlci, false);
    MuxProtocol->RequestClose(Dlci);
    closeAsked_ = true;
}

int TVPortStatus::OnMuxData(const std::uint8_t* bytes, int length)
{
    if (portOpened()) {
        Filler->SendData(bytes, length);
        RxBytes += length;
    }
    return 0;
}

void TVPortStatus::OnMuxSignal(SignalKind kind, std::uint8_t on)
{
    if (!portOpened())
        return;
    const int v = on == 1 ? 1 : 0;
    switch (kind) {
    case skCts: {
        MutexLock lock(ctsMutex_);
        if (CtsGranted != 0) {
            CTSOn = v;
            VSPortAx->SetCts(v);
        }
        break;
    }
    case skDcd:
        DCDOn = v;
        VSPortAx->SetDcd(v);
        break;
    case skDsr:
        DSROn = v;
        VSPortAx->SetDsr(v);
        break;
    case skRing:
        RIOn = v;
        VSPortAx->SetRing(v);
        break;
    }
}

void TVPortStatus::OnMuxLink(std::uint8_t up)
{
    if (VSPortAx == nullptr)
        return;
    // The forwarding lock, which the main thread takes too, is held while lines are made.
    const LogHold hold;
    if (up == 0) {
        // Under the forwarding lock, so that a forwarding read never waits for bytes that the
        // draining took.
        MutexLock lock(forwardMutex_);
        onLinkDown();
        return;
    }
    const std::string line = "Rx Bytes " + std::to_string(VSPortAx->InQUsedBytes()) + " VSPortAx->InQUsedBytes";
    Log->Write(line.c_str());
    forwardWaiting();
}

void TVPortStatus::DrainInput()
{
    if (VSPortAx == nullptr)
        return;
    while (VSPortAx->PortOpened() != 0 && VSPortAx->InQUsedBytes() != 0) {
        int bytesRead = 1;
        try {
            VSPortAx->Read(kDrainChunk, kReadTimeoutMs, bytesRead);
        } catch (...) {
            return;
        }
        if (bytesRead == 0)
            return;
    }
}

void TVPortStatus::Label9Click(QObject* /*Sender*/)
{
    GrantClearToSend(CtsGranted != 0 ? 0 : 1);
}

// Guard time since the last chunk, in whole tenths of a second.
int TVPortStatus::tenthsSinceData(std::uint32_t now) const
{
    return static_cast<std::int32_t>(now - LastDataTick.load()) / 100;
}

int TVPortStatus::ForwardFromApplication(int count)
{
    const std::uint32_t t0 = Now();
    if (count == 0)
        return 0;
    if (!SendFunction.IsSet()) {
        if (portOpened())
            DrainInput();
        return 0;
    }
    if (!portOpened()) {
        LastDataTick = t0;
        return 0;
    }
    const std::uint32_t now = Now();
    const int diff = tenthsSinceData(now);

    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(count));
    int length = 0;
    try {
        length = std::clamp(VSPortAx->ReadArray(chunk.data(), count, kReadTimeoutMs), 0, count);
    } catch (...) {
        length = 0;
    }

    const int plus = CountPlus(chunk.data(), length);
    char line[64];
    if (plus != length || DCDOn == 0) {
        std::snprintf(line, sizeof line, "pC:%d DCDOn:%d", plus, DCDOn.load());
        Log->Write(line);
        FlushPendingPlus();
        GrantClearToSend(SendFunction(Dlci, chunk.data(), length, 0) ? 1 : 0);
        TxBytes += length;
    } else if (plusCount == 0 && diff < kPauseBefore) {
        std::snprintf(line, sizeof line, "plusCount:%d diff:%d", plusCount.load(), diff);
        Log->Write(line);
        GrantClearToSend(SendFunction(Dlci, chunk.data(), length, 0) ? 1 : 0);
    } else {
        plusCount += plus;  // held back: may be an escape
    }
    LastDataTick = now;
    return length;
}

// Held plus characters of a closed session are its data: the drain sends them.
void TVPortStatus::CheckEscape()
{
    MutexLock lock(forwardMutex_);
    if (closedBytesWait())
        return;
    const int diff = tenthsSinceData(Now());
    if (plusCount >= kEscapeMinPlus && diff > kPauseAfter) {
        GrantClearToSend(SendFunction(Dlci, nullptr, 0, 1) ? 1 : 0);
        plusCount = 0;
    } else if (plusCount != 0 && diff > kPlusAsDataPause) {
        FlushPendingPlus();
    }
}

void TVPortStatus::FlushPendingPlus()
{
    const int held = plusCount;
    if (held == 0)
        return;
    const std::vector<std::uint8_t> pluses(static_cast<std::size_t>(held), kPlus);
    GrantClearToSend(SendFunction(Dlci, pluses.data(), held, 0) ? 1 : 0);
    TxBytes += held;
    plusCount = 0;
}

int TVPortStatus::CountPlus(const std::uint8_t* data, int length)
{
    return static_cast<int>(std::count(data, data + length, kPlus));
}

void TVPortStatus::GrantClearToSend(std::uint8_t grant)
{
    MutexLock lock(ctsMutex_);
    if (grant == CtsGranted)
        return;
    CtsGranted = grant;
    CTSOn = grant;
    if (portOpened())
        VSPortAx->SetCts(grant);
}

// Closed sessions' bytes go on as soon as the DLC's queue is short again, not at the next tick.
void TVPortStatus::OnMuxReady(std::uint8_t grant)
{
    GrantClearToSend(grant);
    if (VSPortAx == nullptr || !draining_)
        return;
    // The forwarding lock, which the main thread takes too, is held while lines are made.
    const LogHold hold;
    forwardWaiting();
}
