#include "mux/Deframer.h"

namespace {

// Information octets that still leave room for the FCS in RxFrame after the length field.
constexpr int kMostInfoOneLength = frame::kMaxFrameOctets - frame::kHeaderOctets - 1;  // 124
constexpr int kMostInfoTwoLengths = kMostInfoOneLength - 1;                             // 123

}  // namespace

Deframer::Deframer(FrameHandler& handler) : handler_(handler) {}

void Deframer::ResetDeframer()
{
    RxState = dsHunt;
    RxCount = 0;
    RxRemaining = 0;
}

void Deframer::OnSerialData(const std::uint8_t* data, int length)
{
    for (int i = 0; i < length; ++i)
        DeframeByte(data[i]);
}

void Deframer::DeframeByte(std::uint8_t b)
{
    switch (RxState) {
    case dsHunt:
        if (b == frame::kFlag)
            RxState = dsHeader;  // Await address
        return;
    case dsHeader:
        StoreHeader(b);
        return;
    case dsLength2:
        StoreLength2(b);
        return;
    case dsBody:
        StoreBody(b);
        return;
    case dsClosingFlag:
        CloseFrame(b);
        return;
    }
}

// Address, control and first length octet. A flag where the address belongs is one more opening
// flag; control and length take any octet, a flag included.
void Deframer::StoreHeader(std::uint8_t b)
{
    if (RxCount == 0 && b == frame::kFlag)
        return;  // Await address
    RxFrame[RxCount++] = b;
    if (RxCount < frame::kHeaderOctets)
        return;
    RxRemaining = b >> 1;
    if (b & frame::kEaBit)
        EnterBody(kMostInfoOneLength);  // Await information and FCS
    else
        RxState = dsLength2;            // Await second length octet
}

void Deframer::StoreLength2(std::uint8_t b)
{
    RxFrame[RxCount++] = b;
    RxRemaining |= b << 7;
    EnterBody(kMostInfoTwoLengths);
}

// A frame whose information cannot be stored with its FCS is dropped before any of it is stored.
void Deframer::EnterBody(int most)
{
    if (RxRemaining > most)
        ResetDeframer();
    else
        RxState = dsBody;
}

// Information octets, then the FCS.
void Deframer::StoreBody(std::uint8_t b)
{
    RxFrame[RxCount++] = b;
    if (RxRemaining == 0)
        RxState = dsClosingFlag;  // that was the FCS: await closing flag
    else
        --RxRemaining;
}

// Dispatches a good frame at its closing flag, which then opens the next frame whether the FCS
// was right or not; any other octet drops the frame and starts the hunt after it.
void Deframer::CloseFrame(std::uint8_t b)
{
    const bool closed = b == frame::kFlag;
    if (closed && frame::CheckFcs(RxFrame, RxCount))
        DispatchFrame(RxFrame, RxCount - 1);
    ResetDeframer();
    if (closed)
        RxState = dsHeader;  // Await address
}

void Deframer::DispatchFrame(const std::uint8_t* octets, int count)
{
    // C/R and EA of the address are not looked at.
    const int dlci = octets[0] >> 2;
    switch (octets[1]) {
    case frame::kUa:
        handler_.OnUa(dlci);
        return;
    case frame::kUih:
        handler_.OnUih(dlci, octets, count);
        return;
    default:  // SABM, DISC, DM, UI, UA without F, UIH with P/F: ignored
        return;
    }
}
