#pragma once

#include <cstdint>

#include "mux/Frame.h"

// Receives the frames that pass the FCS check; the engine implements it. Reader thread only.
class FrameHandler {
public:
    virtual ~FrameHandler() = default;
    virtual void OnUa(int dlci) = 0;
    // frame: from the address octet; count: octets without the FCS.
    virtual void OnUih(int dlci, const std::uint8_t* frame, int count) = 0;
};

enum DeframerState : std::uint8_t {
    dsHunt = 0,         // looking for an opening flag
    dsHeader = 1,       // storing address, control and first length octet
    dsLength2 = 2,      // waiting for the second length octet
    dsBody = 3,         // storing information and FCS
    dsClosingFlag = 4,  // expecting the closing flag
};

// The byte-at-a-time frame receiver. Runs on the serial reader thread; another thread touches it
// only through ResetDeframer while no reads are delivered to it.
class Deframer {
public:
    explicit Deframer(FrameHandler& handler);

    void ResetDeframer();
    void DeframeByte(std::uint8_t b);
    void OnSerialData(const std::uint8_t* data, int length);

private:
    void DispatchFrame(const std::uint8_t* frame, int count);

    FrameHandler& handler_;
    DeframerState RxState = dsHunt;
    std::uint8_t RxFrame[frame::kMaxFrameOctets] = {};
    int RxCount = 0;
    int RxRemaining = 0;
};
