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

// The failure to make a virtual port last told on standard error, shared by the panels; main
// thread only.
// One record for the four panels: a panel tries again only with a new name.
DiagnosticUnlessRepeated& PortFailures()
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
        VSPortAx->RemovePort();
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
        VSPortAx->RemovePort();
        dropAtRemoval();
        VSPortAx->CreatePort(n);
    } catch (const std::exception& error) {
        PortFailures().Write("cannot make virtual port " + com::Name(n) + ": " + error.what());
        return false;
    }
    PortFailures().Forget();
    return true;
}

void TVPortStatus::Poll()
{
    LabelTxByte->setText(QString::number(TxBytes.load()));
    LabelRxByte->setText(QString::number(RxBytes.load()));
    CheckEscape();
    tickDrain();
    // Without a send function (a port name that failed to convert ended the settings pass before
    // it was handed out) the DLC counts as down.
    GrantClearToSend(SendFunction.IsSet() && SendFunction(Dlci, nullptr, 0, 0) ? 1 : 0);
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
        MuxProtocol->RequestOpen(Dlci);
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

bool TVPortStatus::portOpened() const
{
    return VSPortAx != nullptr && VSPortAx->PortOpened() != 0;
}

// Main thread (veData) or reader thread (link-up): while a closed session drains, only its bytes.
void TVPortStatus::forwardWaiting()
{
    MutexLock lock(forwardMutex_);
    if (draining_)
        advanceDrain();
    else
        forwardOpenSession();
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

// Main thread. The closing wait counts from the first close whose bytes still wait.
void TVPortStatus::beginDrain()
{
    MutexLock lock(forwardMutex_);
    if (!draining_)
        drainDeadline_ = Now() + kClosingWaitMs;
    draining_ = true;
    advanceDrain();
}

void TVPortStatus::tickDrain()
{
    if (VSPortAx == nullptr)
        return;
    MutexLock lock(forwardMutex_);
    advanceDrain();
}

// Main thread, once the port is gone: the drain ends with it.
void TVPortStatus::dropAtRemoval()
{
    MutexLock lock(forwardMutex_);
    if (draining_)
        dropDrain();
}

void TVPortStatus::advanceDrain()
{
    if (!draining_)
        return;
    if (static_cast<std::int32_t>(Now() - drainDeadline_) >= 0) {
        dropDrain();
        return;
    }
    forwardClosedSession();
    if (closedSessionSent())
        endDrain();
}

// The closed session's bytes as the DLC's queue takes them, its held plus characters first: the
// session is over, so they are data, never an escape.
void TVPortStatus::forwardClosedSession()
{
    if (!SendFunction.IsSet()) {
        VSPortAx->DropClosedBytes();
        plusCount = 0;
        return;
    }
    if (!MuxProtocol->IsEstablished(Dlci))
        return;
    FlushPendingPlus();
    std::vector<std::uint8_t> chunk(kClosedChunk);
    for (int left = VSPortAx->ClosedQUsedBytes(); left > 0; left = VSPortAx->ClosedQUsedBytes()) {
        int length = 0;
        try {
            length = std::clamp(VSPortAx->ReadArray(chunk.data(), std::min(left, kClosedChunk), 0), 0, left);
        } catch (...) {
            return;
        }
        if (length == 0)
            return;
        const bool more = SendFunction(Dlci, chunk.data(), length, 0);
        GrantClearToSend(more ? 1 : 0);
        TxBytes += length;
        if (!more)
            return;  // the rest once the queue is shorter
    }
}

// Sent: out of the control and out of the DLC's transmit ring. A ring of a DLC that is not up
// holds nothing that will be sent: it starts afresh with the DLC.
bool TVPortStatus::closedSessionSent() const
{
    return VSPortAx->ClosedQUsedBytes() == 0 && plusCount == 0
        && (!MuxProtocol->IsEstablished(Dlci) || MuxProtocol->QueuedBytes(Dlci) == 0);
}

// While the drain lasts nothing of a next session has been sent, so the ring holds only the
// closed session's bytes.
void TVPortStatus::dropDrain()
{
    VSPortAx->DropClosedBytes();
    plusCount = 0;
    MuxProtocol->DropQueued(Dlci);
    endDrain();
}

// A session that holds the port now goes on on the DLC; with none, DTR drops and the DLC closes.
void TVPortStatus::endDrain()
{
    draining_ = false;
    if (!portOpened()) {
        MuxProtocol->SetDtr(Dlci, false);
        MuxProtocol->RequestClose(Dlci);
    } else if (MuxProtocol->IsEstablished(Dlci)) {
        forwardOpenSession();
    }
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
        if (draining_)
            dropDrain();
        DrainInput();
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
    if (draining_)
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
