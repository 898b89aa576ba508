#pragma once

#include <atomic>
#include <cstdint>

#include "mux/Log.h"
#include "mux/SpscRing.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class IFTVirtualSerialPort;
class TVPortStatus;

// The writer thread of one port: carries the module's data from the serial reader thread to the
// application through a ring with one producer (SendData, reader thread) and one consumer
// (Execute). Delivers while the application holds the port open and its RTS is on, or whatever
// RTS is once the application asked for that. Owned by its panel, which waits for it before the
// control goes.
class VPortFiller : public TThread {
public:
    static constexpr int kRingSize = 65536;
    static constexpr std::uint32_t kIdleWaitMs = 20000;      // nothing to deliver
    static constexpr std::uint32_t kDeliveredWaitMs = 10000;  // after a piece was delivered
    static constexpr std::uint32_t kRetryWaitMs = 100;        // after a failed exchange

    VPortFiller(TVPortStatus* panel, LogTarget* form, int index);
    ~VPortFiller() override;

    // Reader thread: appends what fits of the data and wakes the thread; answers length.
    int SendData(const std::uint8_t* data, int length);
    void Wake();

    const int Index;
    ::Event Event{true, false};
    std::atomic<int> WriteIndex{0};  // stored by the producer once the bytes of a call are in the ring
    std::atomic<int> ReadIndex{0};   // stored by the consumer after each exchange
    std::uint8_t Ring[kRingSize];    // SpscRing
    TLog Log;
    TVPortStatus* const Panel;  // kept, not used by the thread
    std::atomic<std::uint8_t> RtsOn{0};          // written by the panel on the main thread
    std::atomic<std::uint8_t> DeliverAlways{0};  // written by the panel on the main thread
    IFTVirtualSerialPort* VSPortAx = nullptr;    // the panel's control, set before Resume; not owned

protected:
    void Execute() override;

private:
    bool mayDeliver() const;
    std::uint32_t deliverPiece();
    SpscRing<kRingSize> RingView() { return {Ring, ReadIndex, WriteIndex}; }
};
