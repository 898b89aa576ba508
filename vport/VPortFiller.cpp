#include "vport/VPortFiller.h"

#include <string>

#include "platform/qt/IFTVirtualSerialPort.h"

namespace {

// After a piece that ended at the ring's end the rest at its start goes out without waiting.
constexpr std::uint32_t kNoWaitMs = 0;

}  // namespace

VPortFiller::VPortFiller(TVPortStatus* panel, LogTarget* form, int index)
    : TThread(true), Index(index), Ring{}, Log("Filler " + std::to_string(index), form), Panel(panel)
{
}

VPortFiller::~VPortFiller()
{
    WaitFor();
}

int VPortFiller::SendData(const std::uint8_t* data, int length)
{
    Log.Write("SendData", data, length);
    // What does not fit is dropped.
    RingView().Put(data, length);
    Event.Set();
    return length;
}

void VPortFiller::Wake()
{
    Event.Set();
}

void VPortFiller::Execute()
{
    std::uint32_t wait = kIdleWaitMs;
    while (!Terminated()) {
        Event.Wait(wait);
        Event.Reset();
        wait = mayDeliver() ? deliverPiece() : kIdleWaitMs;
    }
}

bool VPortFiller::mayDeliver() const
{
    return (RtsOn.load() != 0 || DeliverAlways.load() != 0)
        && SpscRing<kRingSize>::Fill(ReadIndex, WriteIndex) != 0
        && VSPortAx->PortOpened() != 0;
}

// One contiguous piece, never across the ring's end; answers the next wait.
std::uint32_t VPortFiller::deliverPiece()
{
    SpscRing<kRingSize> ring = RingView();
    const std::span<const std::uint8_t> piece = ring.Piece();
    const int n = static_cast<int>(piece.size());
    Log.Write("Execute", piece.data(), n);
    try {
        VSPortAx->WriteArray(piece.data(), n);
    } catch (...) {
        // The piece stays in the ring and is tried again.
        return kRetryWaitMs;
    }
    ring.Advance(n);
    return piece.data() + n == Ring + kRingSize ? kNoWaitMs : kDeliveredWaitMs;
}
