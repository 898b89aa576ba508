// The DLC machine of DLCIs 1 to 4, the panels' requests and data, and the transmit pass.
#include <algorithm>
#include <cstdio>

#include "mux/CmuxProto.h"
#include "mux/Frame.h"

namespace {

constexpr int kHighThreshold = 39300;   // answer after data or a break
constexpr int kLowThreshold = 13100;    // answer to a query, condition of OnReady
constexpr std::uint32_t kDriverQueueLimit = 100;  // condition of OnReady
constexpr int kIdleLimit = 5;           // visits that sent nothing, per pass
constexpr int kChannelRetryTime = 100;  // ms without a UA before a DLC's SABM is repeated
// The budget formula gives nothing below 8000 baud; this floor, the budget of 9600 baud, lets a
// pass send one chunk once the driver holds fewer than 10 bytes (about 20 ms of line at 4800).
constexpr int kMinBudget = 10;

int NextCursor(int dlci)
{
    return dlci == 4 ? 1 : dlci + 1;
}

}  // namespace

int CMuxProtocol::StepChannel(int dlci, int elapsed)
{
    MuxChannel& channel = Channels[dlci];
    channel.Timer.fetch_add(elapsed);
    // A request is consumed by compare-exchange, so one written meanwhile is never lost. The
    // state moves before the frame goes out, so that the module's answer finds it.
    ChannelRequest open = rqOpen;
    switch (channel.State.load()) {
    case csClosed:
        if (!channel.Request.compare_exchange_strong(open, rqNone))
            return 0;
        channel.State.store(csOpening);
        channel.Timer.store(0);
        SendSabm(dlci);
        return 1;
    case csOpening:
        if (!CloseOnRequest(dlci) && channel.Timer.load() > kChannelRetryTime) {
            channel.Timer.store(0);
            SendSabm(dlci);
        }
        return 1;
    case csEstablished:
        CloseOnRequest(dlci);
        return 1;
    case csClosing:
        CloseChannelOnce(dlci);
        return channel.Request.load() == rqOpen ? 1 : 0;
    }
    return 0;
}

// Acts on a close that the panel asked for: DISC, and the DLC is closing. A change of DTR or RTS
// that came with the close reaches the module first: a module hangs up a call on DTR off.
bool CMuxProtocol::CloseOnRequest(int dlci)
{
    MuxChannel& channel = Channels[dlci];
    ChannelRequest close = rqClose;
    if (!channel.Request.compare_exchange_strong(close, rqNone))
        return false;
    SendModemStatusChange(dlci);
    channel.State.store(csClosing);
    channel.Timer.store(0);
    SendDisc(dlci);
    return true;
}

// Closes a DLC in csClosing: the step and the UA handling may both find it so, on different
// threads; only the one that moves it tells the panel.
void CMuxProtocol::CloseChannelOnce(int dlci)
{
    MuxChannel& channel = Channels[dlci];
    ChannelState closing = csClosing;
    if (!channel.State.compare_exchange_strong(closing, csClosed))
        return;
    channel.Timer.store(0);
    if (Handlers[dlci].OnLink.IsSet())
        Handlers[dlci].OnLink(0);
}

bool CMuxProtocol::PortWrite(int dlci, const std::uint8_t* data, int length, int brk)
{
    MuxChannel& channel = Channels[dlci];
    if (channel.State.load() != csEstablished) {
        if (length != 0)
            Log->Write("Ignore data", data, length);
        return false;
    }
    Log->Write("---> ", data, length);

    if (brk != 0) {
        SendBreak(dlci, static_cast<std::uint8_t>(channel.MyModemStatus.load()));
        return QueueBelow(dlci, true);
    }
    if (length == 0)
        return QueueBelow(dlci, false);

    {
        // Bytes that do not fit are dropped; the answer below is then false.
        MutexLock lock(channel.TxProducerMutex);
        channel.TxQueued.fetch_add(static_cast<std::uint64_t>(channel.Tx().Put(data, length)));
    }
    WakeEvent.Set();
    return QueueBelow(dlci, true);
}

int CMuxProtocol::QueuedBytes(int dlci) const
{
    const MuxChannel& channel = Channels[dlci];
    return SpscRing<kTxRingSize>::Fill(channel.TxRead, channel.TxWrite);
}

bool CMuxProtocol::QueueBelow(int dlci, bool afterWrite)
{
    const int fill = QueuedBytes(dlci);
    if (fill != 0) {
        char line[32];
        std::snprintf(line, sizeof line, "Threshold Chn %d: ", dlci);
        Log->Write(line, nullptr, fill);
    }
    return fill < (afterWrite ? kHighThreshold : kLowThreshold);
}

std::uint64_t CMuxProtocol::QueuedCount(int dlci) const
{
    return Channels[dlci].TxQueued.load();
}

bool CMuxProtocol::SentUpTo(int dlci, std::uint64_t mark) const
{
    return Channels[dlci].TxSent.load() >= mark;
}

void CMuxProtocol::DropQueued(int dlci, std::uint64_t mark)
{
    MuxChannel& channel = Channels[dlci];
    {
        MutexLock lock(channel.TxProducerMutex);
        channel.TxDropMark.store(std::max(channel.TxDropMark.load(), mark));
    }
    WakeEvent.Set();
}

// Consumer side of DropQueued. A mark the ring has passed, or one from before a fresh ring, frees
// nothing.
void CMuxProtocol::ApplyDropMark(MuxChannel& channel)
{
    const std::uint64_t sent = channel.TxSent.load();
    const std::uint64_t mark = channel.TxDropMark.load();
    if (mark <= sent)
        return;
    const int count = static_cast<int>(std::min<std::uint64_t>(mark - sent, static_cast<std::uint64_t>(channel.Tx().Fill())));
    channel.Tx().Advance(count);
    channel.TxSent.fetch_add(static_cast<std::uint64_t>(count));
}

bool CMuxProtocol::RequestOpen(int dlci)
{
    return Channels[dlci].Request.exchange(rqOpen) == rqClose;
}

void CMuxProtocol::RequestClose(int dlci)
{
    Channels[dlci].Request.store(rqClose);
}

void CMuxProtocol::SetDtr(int dlci, bool on)
{
    if (on)
        Channels[dlci].MyModemStatus.fetch_or(MuxChannel::kRtc);
    else
        Channels[dlci].MyModemStatus.fetch_and(~MuxChannel::kRtc);
    WakeEvent.Set();
}

void CMuxProtocol::SetRts(int dlci, bool on)
{
    char line[48];
    std::snprintf(line, sizeof line, "MY RTS(%d) Status Now is %d \n", dlci, on ? 1 : 0);
    Log->Write(line);
    if (on)
        Channels[dlci].MyModemStatus.fetch_or(MuxChannel::kRtr);
    else
        Channels[dlci].MyModemStatus.fetch_and(~MuxChannel::kRtr);
    WakeEvent.Set();
}

bool CMuxProtocol::IsEstablished(int dlci) const
{
    return Channels[dlci].State.load() == csEstablished;
}

bool CMuxProtocol::TransmitPass()
{
    const std::uint32_t outq = ModulePort.load()->OutQueueCount();
    if (SendPendingModemStatus() > 0)
        return true;

    const std::uint32_t full = static_cast<std::uint32_t>(std::max(static_cast<int>(Baud.load() / 8000) * 10, kMinBudget));
    int budget = outq < full ? static_cast<int>(full - outq) : 0;
    int idle = 0;
    while (budget > 0 && idle < kIdleLimit) {
        const int dlci = TxCursor.load();
        const int sent = SendChannelData(dlci);
        if (sent == 0)
            ++idle;
        budget -= sent;
        const MuxHandlers& handlers = Handlers[dlci];
        if (handlers.OnReady.IsSet() && outq < kDriverQueueLimit && QueueBelow(dlci, false) && IsEstablished(dlci))
            handlers.OnReady(1);
        TxCursor.store(NextCursor(dlci));
    }
    return false;
}

int CMuxProtocol::SendPendingModemStatus()
{
    int sent = 0;
    for (int dlci = 1; dlci <= 4; ++dlci)
        sent += SendModemStatusChange(dlci) ? 1 : 0;
    return sent;
}

// An MSC for an established DLC whose wanted modem status differs from the one last sent.
bool CMuxProtocol::SendModemStatusChange(int dlci)
{
    const MuxChannel& channel = Channels[dlci];
    const std::uint32_t mine = channel.MyModemStatus.load();
    if (channel.State.load() != csEstablished || mine == channel.LastModemStatus.load())
        return false;
    SendModemStatus(dlci, static_cast<std::uint8_t>(mine));
    return true;
}

int CMuxProtocol::SendChannelData(int dlci)
{
    MuxChannel& channel = Channels[dlci];
    if (channel.State.load() != csEstablished)
        return 0;
    // Also while the module holds the DLC back: what was dropped is never sent later.
    ApplyDropMark(channel);
    if (QueuedBytes(dlci) == 0)
        return 0;
    if ((channel.HisModemStatus.load() & MuxChannel::kRtr) == 0)
        return 0;

    std::uint8_t chunk[frame::kMaxData];
    const int count = channel.Tx().Take(chunk, frame::kMaxData);
    channel.TxSent.fetch_add(static_cast<std::uint64_t>(count));
    SendUih(dlci, chunk, count);
    return count;
}
