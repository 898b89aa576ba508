#pragma once

#include <cstdint>

#include "mux/Frame.h"

// Receives the frames that pass the FCS check; the engine implements it. Reader thread only.
class FrameHandler {
public:
    virtual ~FrameHandler() = default;
    virtual void OnUa(int dlci) = 0;
    // frame: from the address octet; count: octets without the FCS. Valid during the call only.
    virtual void OnUih(int dlci, const std::uint8_t* frame, int count) = 0;
};

enum DeframerState : std::uint8_t {
    dsHunt = 0,         // looking for an opening flag
    dsHeader = 1,       // storing address, control and first length octet; flags before the address are skipped
    dsLength2 = 2,      // waiting for the second length octet
    dsBody = 3,         // storing information and FCS
    dsClosingFlag = 4,  // expecting the closing flag
};

// The byte-at-a-time frame receiver. Runs on the serial reader thread; another thread touches it
// only through ResetDeframer while no reads are delivered to it. Frames carry no transparency:
// the length field alone finds the end, and the octet after the FCS must be the closing flag.
// A closing flag may also open the next frame, and flags where an address belongs are further
// opening flags (no address used here is a flag), so frames that share a flag and fill flags
// between frames lose nothing. A frame dropped before its closing flag sends the receiver hunting.
class Deframer {
public:
    explicit Deframer(FrameHandler& handler);

    void ResetDeframer();
    void DeframeByte(std::uint8_t b);
    // The serial port's receive handler: every octet in order.
    void OnSerialData(const std::uint8_t* data, int length);

private:
    void StoreHeader(std::uint8_t b);
    void StoreLength2(std::uint8_t b);
    void StoreBody(std::uint8_t b);
    void CloseFrame(std::uint8_t b);
    void EnterBody(int most);
    void DispatchFrame(const std::uint8_t* octets, int count);

    FrameHandler& handler_;
    DeframerState RxState = dsHunt;
    std::uint8_t RxFrame[frame::kMaxFrameOctets] = {};  // address to FCS, flags left out
    int RxCount = 0;                                    // octets stored in RxFrame
    int RxRemaining = 0;                                // information octets still expected
};
