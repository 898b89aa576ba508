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
    int write = WriteIndex.load(std::memory_order_relaxed);
    for (int i = 0; i < length; ++i) {
        const int next = (write + 1) % kRingSize;
        if (next == ReadIndex.load(std::memory_order_acquire))
            break;  // full: the rest is dropped
        Ring[write] = data[i];
        WriteIndex.store(next, std::memory_order_release);
        write = next;
    }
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
        && ReadIndex.load(std::memory_order_relaxed) != WriteIndex.load(std::memory_order_acquire)
        && VSPortAx->PortOpened() != 0;
}

// One contiguous piece, never across the ring's end; answers the next wait.
std::uint32_t VPortFiller::deliverPiece()
{
    const int read = ReadIndex.load(std::memory_order_relaxed);
    const int write = WriteIndex.load(std::memory_order_acquire);
    const int end = read < write ? write : kRingSize;
    const int n = end - read;
    Log.Write("Execute", Ring + read, n);

    int written = 0;
    try {
        VSPortAx->WriteArray(Ring + read, n);
        written = n;
    } catch (...) {
        // The piece stays in the ring and is tried again.
    }
    ReadIndex.store((read + written) % kRingSize, std::memory_order_release);

    if (written < n)
        return kRetryWaitMs;
    return end == kRingSize ? kNoWaitMs : kDeliveredWaitMs;
}
