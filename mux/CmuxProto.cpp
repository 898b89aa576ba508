#include "mux/CmuxProto.h"

#include "mux/AtCommand.h"
#include "mux/Frame.h"
#include "platform/ComName.h"
#include "platform/Diagnostics.h"
#include "platform/Tick.h"
#include "platform/TtyDevice.h"

CMuxProtocol* MuxProtocol = nullptr;
std::atomic<SerialPort*> ModulePort{nullptr};
std::atomic<int> TxCursor{1};

namespace {

constexpr int kUnknownStepWait = 500;
constexpr int kSabmRetryTime = 1000; // ms without a UA on DLCI 0 before the SABM is repeated
constexpr int kSabmTries = 3;
constexpr int kIdentifyResends = 3;
constexpr int kCloseDownCountdown = 5;  // passes after an unanswered first command; see StartupStep
constexpr std::uint8_t kCloseDown[] = {frame::kCloseDownType};
constexpr char kPythonWakeUp[] = "AT\r";

}  // namespace

CMuxProtocol::CMuxProtocol(LogTarget* form) : CMuxProtocol(form, EngineThread::Resume) {}

CMuxProtocol::CMuxProtocol(LogTarget* form, EngineThread thread)
    : TThread(true), Form(form), Log(std::make_unique<TLog>("Protocol", form))
{
    ModulePort.store(nullptr);
    if (thread == EngineThread::Resume)
        Resume();
}

CMuxProtocol::~CMuxProtocol()
{
    Terminate();
    Wake();
    WaitFor();
    // A thread that never ran has not closed the port.
    ClosePort();
}

void CMuxProtocol::Wake()
{
    WakeEvent.Set();
}

std::string CMuxProtocol::ModelTextCopy() const
{
    MutexLock lock(ModelTextMutex);
    return ModelText;
}

int CMuxProtocol::Start(int comPort, std::uint32_t baud, bool pythonOn)
{
    if (State.load() != msIdle)
        return 0;
    {
        MutexLock lock(ModelTextMutex);
        ModelText[0] = '\0';
    }
    ComPort.store(comPort);
    Baud.store(baud);
    // The port is published only once it is open, so the engine thread never sees it half-open.
    // With "Python" on, multiplexing starts at once: a refused flow mode fails the start as well.
    SerialPort* port = new SerialPort(Form, MakeSerialDevice(), ModemLineRefusals);
    const int dtrMode = pythonOn ? SerialPort::kDtrOff : SerialPort::kDtrOn;
    if (port->Open(comPort, baud, dtrMode) || (pythonOn && port->SetHardwareFlow())) {
        ReportPortFailure(*port);
        // Its reader may have started and be logging.
        const MainThreadWait wait(Form);
        port->Close();  // frees itself
        State.store(msError);
        return 1;
    }
    ModulePortFailures.Forget();
    ModulePort.store(port);

    Log->Write((com::Name(comPort) + " opened").c_str());
    ResetDeframer();

    if (pythonOn) {
        HandOverToMultiplexer(WakeUp::PlainAt);
        return 0;
    }
    // As in HandOverToMultiplexer, the timers and counters come before the state.
    AtCommand.Send("ATI3E1V1\r", port, kAtCommandTimeout, kIdentifyResends);
    SabmTimer.store(0);
    RetryCount.store(kCloseDownCountdown);
    Step.store(stAtIdentify);
    State.store(msAtStartup);
    return 0;
}

std::unique_ptr<SerialDevice> CMuxProtocol::MakeSerialDevice()
{
    return std::make_unique<TtyDevice>();
}

void CMuxProtocol::Execute()
{
    int wait = kIdleWait;
    std::uint32_t baseline = GetTickCount();
    while (!Terminated()) {
        WakeEvent.Wait(static_cast<std::uint32_t>(wait));
        const int elapsed = static_cast<int>(GetTickCount() - baseline);
        wait = Tick(elapsed);
        if (ModulePort.load() != nullptr) {
            wait = kPortOpenWait;
            // After a pass that sent modem status the next elapsed time covers this pass too.
            if (TransmitPass())
                continue;
        }
        baseline = GetTickCount();
    }
    ClosePort();
}

int CMuxProtocol::Tick(int elapsed)
{
    SabmTimer.fetch_add(elapsed);
    if (State.load() == msAtStartup)
        return StartupStep(elapsed);

    switch (Step.load()) {
    case stNone:
        return kIdleWait;
    case stWaitUa:
    case stRunning:
        return RunStep(elapsed);
    case stCloseDown:
        ClosePort();
        Step.store(stNone);
        State.store(msIdle);
        return kIdleWait;
    case stAtIdentify:
    case stAtConfigure:
    case stAtBaud:
    case stAtSelInt:
    case stAtCmux:
        break;
    }
    return kUnknownStepWait;
}

int CMuxProtocol::RunStep(int elapsed)
{
    if (Step.load() == stWaitUa) {
        if (SabmTimer.load() > kSabmRetryTime) {
            if (RetryCount.fetch_add(1) + 1 >= kSabmTries)
                return TearDown();
            SendSabm(0);
            SabmTimer.store(0);
        }
        return kPortOpenWait;
    }
    if (Step.load() != stRunning)
        return kPortOpenWait;

    int active = 0;
    for (int dlci = 1; dlci <= 4; ++dlci)
        active += StepChannel(dlci, elapsed);
    if (active == 0) {
        // The link closes down either way; a refused plain mode is only reported.
        SerialPort* port = ModulePort.load();
        if (port->SetPlainMode())
            ReportPortFailure(*port);
        SendCloseDown();
        Step.store(stCloseDown);
        return kIdleWait;
    }
    return KeepAliveStep(elapsed);
}

int CMuxProtocol::TearDown()
{
    ClosePort();
    for (int dlci = 0; dlci <= 4; ++dlci) {
        MuxChannel& channel = Channels[dlci];
        channel.Timer.store(0);
        ChannelRequest none = rqNone;
        switch (channel.State.load()) {
        case csOpening:
            // A pending rqClose is kept: the panel's wish outlives the teardown.
            channel.Request.compare_exchange_strong(none, rqOpen);
            break;
        case csEstablished:
            // The module's multiplexer starts afresh: the DLC is opened again with SABM after the
            // next start, and its panel hears of it as closed meanwhile.
            channel.State.store(csClosed);
            channel.Request.compare_exchange_strong(none, rqOpen);
            if (dlci != 0 && Handlers[dlci].OnLink.IsSet())
                Handlers[dlci].OnLink(0);
            break;
        case csClosed:
        case csClosing: {
            channel.State.store(csClosed);
            if (dlci != 0 && Handlers[dlci].OnLink.IsSet())
                Handlers[dlci].OnLink(0);
            ChannelRequest close = rqClose;
            channel.Request.compare_exchange_strong(close, rqNone);
            break;
        }
        }
    }
    // Last, so that the main window cannot start again before the DLCs are set for it.
    Step.store(stNone);
    State.store(msError);
    return kTearDownWait;
}

// Engine thread, or the destructor once the engine thread has ended: nobody else clears the port.
void CMuxProtocol::ClosePort()
{
    SerialPort* const port = ModulePort.load();
    if (port == nullptr)
        return;
    port->SetReceiveHandler({});
    if (port->SetPlainMode())
        ReportPortFailure(*port);
    // A write of another thread that the module holds up would keep the lock below for ever.
    port->Purge();
    {
        // Waits for the senders of other threads that still use the port.
        MutexLock lock(PortUseMutex);
        ModulePort.store(nullptr);
    }
    port->Close();  // the port frees itself once its reader has ended
}

// The module port is open and in flow mode: the frame receiver takes the module's bytes from here
// on, and the SABM on DLCI 0 starts the multiplexer.
int CMuxProtocol::HandOverToMultiplexer(WakeUp wakeUp)
{
    // The timers and counters are set before the state, so that a tick that comes in between
    // never acts on values left from an earlier run.
    SabmTimer.store(0);
    RetryCount.store(0);
    Step.store(stWaitUa);
    State.store(msMuxStarting);
    ResetDeframer();
    ModulePort.load()->SetReceiveHandler(SerialPort::ReceiveHandler::Of<&CMuxProtocol::OnSerialData>(this));
    if (wakeUp == WakeUp::PlainAt)
        WriteToModule(reinterpret_cast<const std::uint8_t*>(kPythonWakeUp), sizeof kPythonWakeUp - 1);
    SendSabm(0);
    SabmTimer.store(0);
    return kPortOpenWait;
}

void CMuxProtocol::ReportPortFailure(SerialPort& port)
{
    ModulePortFailures.Write(port.Failure());
}

int CMuxProtocol::TearDownRefused(SerialPort& port)
{
    ReportPortFailure(port);
    return TearDown();
}

void CMuxProtocol::WriteToModule(const std::uint8_t* bytes, int count)
{
    // The frame's line waits for the main thread only once both locks are let go: the main
    // thread takes them too.
    const LogHold hold;
    SharedLock lock(PortUseMutex);
    SerialPort* port = ModulePort.load();
    if (port == nullptr)
        return;
    port->Lock();
    port->Write(bytes, count);
    port->Unlock();
}

void CMuxProtocol::SendFrame(const std::uint8_t* header, int headerCount, const std::uint8_t* info, int length)
{
    std::uint8_t wire[frame::kMaxWireOctets];
    WriteToModule(wire, frame::WriteFrame(header, headerCount, info, length, wire));
}

void CMuxProtocol::SendUih(int dlci, const std::uint8_t* data, int length)
{
    std::uint8_t wire[frame::kMaxWireOctets];
    WriteToModule(wire, frame::BuildUih(dlci, data, length, wire));
}

void CMuxProtocol::SendModemStatus(int dlci, std::uint8_t v)
{
    std::uint8_t wire[frame::kMaxWireOctets];
    WriteToModule(wire, frame::BuildModemStatus(dlci, v, wire));
    Channels[dlci].LastModemStatus.store(v);
}

void CMuxProtocol::SendBreak(int dlci, std::uint8_t v)
{
    std::uint8_t wire[frame::kMaxWireOctets];
    WriteToModule(wire, frame::BuildBreak(dlci, v, wire));
    Channels[dlci].LastModemStatus.store(v);
}

// The multiplexer close-down message: UIH on DLCI 0 with the one octet C1.
void CMuxProtocol::SendCloseDown()
{
    SendUih(0, kCloseDown, sizeof kCloseDown);
}

void CMuxProtocol::SendSabm(int dlci)
{
    std::uint8_t wire[frame::kMaxWireOctets];
    WriteToModule(wire, frame::BuildSabm(dlci, wire));
}

void CMuxProtocol::SendDisc(int dlci)
{
    std::uint8_t wire[frame::kMaxWireOctets];
    WriteToModule(wire, frame::BuildDisc(dlci, wire));
}

void CMuxProtocol::SendTest()
{
    std::uint8_t wire[frame::kMaxWireOctets];
    WriteToModule(wire, frame::BuildTest(wire));
}

void CMuxProtocol::ResetDeframer()
{
    Receiver.ResetDeframer();
}

void CMuxProtocol::OnSerialData(const std::uint8_t* data, int length)
{
    Receiver.OnSerialData(data, length);
}
