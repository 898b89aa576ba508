// The frames from the module, the keep-alive and power saving.
#include <algorithm>
#include <cstdio>

#include "mux/CmuxProto.h"
#include "mux/Frame.h"
#include "platform/Tick.h"

namespace {

using frame::kCrBit;
constexpr std::uint8_t kMsgTest = frame::kTestCommandType & ~kCrBit;  // the type with C/R cleared
// The length octet 00 is what the module expects here, EA clear.
constexpr std::uint8_t kPowerSavingEnter[] = {frame::kPowerSavingType, 0x00};
constexpr std::uint32_t kFreshModemStatus = 0x02;  // FC set, RTR clear: no data until the module says so
constexpr int kSilenceLimit = 30000;  // ms of silence before the first test command
constexpr int kTestInterval = 1000;   // ms between unanswered test commands
constexpr int kMissLimit = 4;
constexpr std::uint32_t kRtsLowTime = 2000;  // ms of RTS low that wakes the module

// The V.24 bits of the module's modem status, in the order they are reported.
struct SignalBit {
    SignalKind kind;
    std::uint32_t bit;
};
constexpr SignalBit kSignalBits[] = {
    {skDsr, MuxChannel::kRtc}, {skCts, MuxChannel::kRtr}, {skRing, MuxChannel::kIc}, {skDcd, MuxChannel::kDv}};

}  // namespace

void CMuxProtocol::OnUa(int dlci)
{
    if (dlci == 0) {
        State.store(msMuxRunning);
        Step.store(stRunning);
        TestTimer.store(0);
        SilenceTimer.store(0);
        TestMisses.store(0);
        return;
    }
    if (dlci > 4)
        return;

    switch (Channels[dlci].State.load()) {
    case csOpening:
        EstablishChannel(dlci);
        break;
    case csClosing:
        CloseChannelOnce(dlci);
        break;
    case csClosed:
    case csEstablished:
        break;
    }
}

// The UA that answers a DLC's SABM.
void CMuxProtocol::EstablishChannel(int dlci)
{
    MuxChannel& channel = Channels[dlci];
    // The ring and the module's status are fresh before the DLC counts as established, so
    // that neither the transmit pass nor a panel touches the ring while it is emptied.
    {
        MutexLock lock(channel.TxProducerMutex);
        channel.HisModemStatus.store(kFreshModemStatus);
        channel.TxWrite.store(0);
        channel.TxRead.store(0);
        channel.TxSent.store(channel.TxQueued.load());
    }
    // The channel step may have sent DISC since the state was read: the UA then finds the DLC
    // closing, and a close that the panel asked for is not lost.
    ChannelState opening = csOpening;
    if (!channel.State.compare_exchange_strong(opening, csEstablished)) {
        CloseChannelOnce(dlci);
        return;
    }
    SendModemStatus(dlci, static_cast<std::uint8_t>(channel.MyModemStatus.load()));
    char line[48];
    std::snprintf(line, sizeof line, "Virtual Ch#%d established", dlci);
    Log->Write(line);
    if (Handlers[dlci].OnLink.IsSet())
        Handlers[dlci].OnLink(1);
}

void CMuxProtocol::OnUih(int dlci, const std::uint8_t* frame, int count)
{
    if (dlci > 4)
        return;
    TestTimer.store(0);
    SilenceTimer.store(0);
    TestMisses.store(0);

    const int infoStart = frame::UihHeaderOctets(frame);
    const int n = count - infoStart;
    const std::uint8_t* info = frame + infoStart;
    if (dlci != 0) {
        if (Channels[dlci].State.load() == csEstablished && Handlers[dlci].OnData.IsSet())
            Handlers[dlci].OnData(info, n);
        return;
    }
    if (n < 1)
        return;
    const std::uint8_t type = info[0] & static_cast<std::uint8_t>(~kCrBit);
    if (type == kMsgTest && (info[0] & kCrBit) != 0)
        EchoTest(frame, count, infoStart);
    else if (type == frame::kModemStatusType)
        TakeModemStatus(info, n);
}

// Answers the module's test command: the same frame as a response, with a new FCS.
void CMuxProtocol::EchoTest(const std::uint8_t* frame, int count, int infoStart)
{
    std::uint8_t response[frame::kMaxFrameOctets];
    std::copy(frame, frame + count, response);
    response[0] &= static_cast<std::uint8_t>(~kCrBit);
    response[infoStart] &= static_cast<std::uint8_t>(~kCrBit);
    SendFrame(response, infoStart, response + infoStart, count - infoStart);
}

// info: type, length, the DLC's address octet, its V.24 octet.
void CMuxProtocol::TakeModemStatus(const std::uint8_t* info, int n)
{
    // A message too short to name a DLC and its status is ignored.
    if (n < 4)
        return;
    const int d = info[2] >> 2;
    const std::uint32_t v = info[3];
    if (d > 4)
        return;
    MuxChannel& channel = Channels[d];
    const MuxHandlers& handlers = Handlers[d];
    const std::uint32_t his = channel.HisModemStatus.load();
    if (handlers.OnSignal.IsSet() && v != his) {
        const std::uint32_t changed = v ^ his;
        channel.HisModemStatus.store(v);
        for (const SignalBit& signal : kSignalBits) {
            if (changed & signal.bit)
                handlers.OnSignal(signal.kind, (v & signal.bit) ? 1 : 0);
        }
        char line[48];
        std::snprintf(line, sizeof line, "HisModemStatus Channel %d: %02X", d, static_cast<unsigned>(v));
        Log->Write(line);
    }
    WakeEvent.Set();
}

int CMuxProtocol::KeepAliveStep(int elapsed)
{
    if (SilenceTimer.fetch_add(elapsed) + elapsed > kSilenceLimit) {
        SendTest();
        SilenceTimer.store(0);
        TestTimer.store(0);
        TestMisses.fetch_add(1);
        return kPortOpenWait;
    }
    if (TestMisses.load() != 0 && TestTimer.fetch_add(elapsed) + elapsed > kTestInterval) {
        if (TestMisses.fetch_add(2) + 2 > kMissLimit)
            return TearDown();
        SendTest();
        TestTimer.store(0);
    }
    return kPortOpenWait;
}

void CMuxProtocol::SetPowerSaving(bool enter)
{
    if (enter) {
        if (ModulePort.load() == nullptr)
            return;
        Log->Write("Power saving enter");
        SendUih(0, kPowerSavingEnter, sizeof kPowerSavingEnter);
        return;
    }
    {
        SharedLock lock(PortUseMutex);
        SerialPort* port = ModulePort.load();
        if (port == nullptr)
            return;
        Log->Write("Power saving exit");
        if (port->SetPlainMode())
            ReportPortFailure(*port);
        port->SetRts(false);
    }
    // RTS stays low without the port's use lock, so that a teardown meanwhile goes ahead at once.
    Sleep(kRtsLowTime);
    // Only this thread opens module ports: a port set now is the one whose RTS went low.
    SharedLock lock(PortUseMutex);
    SerialPort* port = ModulePort.load();
    if (port == nullptr)
        return;
    port->SetRts(true);
    if (port->SetHardwareFlow())
        ReportPortFailure(*port);
}
