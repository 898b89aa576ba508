#pragma once

#include <cstdint>

// The octets of the multiplexer's basic option as this engine sends and reads them.
// Pure functions: no port, no lock, callable from any thread. Every builder lays its frame
// through WriteFrame.
namespace frame {

inline constexpr std::uint8_t kFlag = 0xF9;

// Control octets.
inline constexpr std::uint8_t kSabm = 0x3F;  // SABM with P set
inline constexpr std::uint8_t kDisc = 0x53;  // DISC with P set
inline constexpr std::uint8_t kUih = 0xEF;   // UIH with P/F clear
inline constexpr std::uint8_t kUa = 0x73;    // UA with F set
inline constexpr std::uint8_t kPfBit = 0x10; // poll/final bit of the control octet

// Address and length octets.
inline constexpr std::uint8_t kEaBit = 0x01;  // last octet of its field
inline constexpr std::uint8_t kCrBit = 0x02;  // command/response

// Message types of the control channel (DLCI 0), sent exactly so.
inline constexpr std::uint8_t kModemStatusType = 0xE1;
inline constexpr std::uint8_t kTestCommandType = 0x23;
inline constexpr std::uint8_t kCloseDownType = 0xC1;
inline constexpr std::uint8_t kPowerSavingType = 0x41;
inline constexpr std::uint8_t kBreakOctet = 0x01;
inline constexpr char kTestPattern[] = "KIVARVERSION";

inline constexpr std::uint8_t kGoodFcs = 0xCF;

inline constexpr int kHeaderOctets = 3;        // address, control, one length octet
inline constexpr int kMaxData = 100;           // most data bytes the engine puts into one UIH frame
inline constexpr int kMaxInfo = 127;           // most information octets a one-octet length can say
inline constexpr int kMaxFrameOctets = 128;    // address to FCS, as the receiver stores them
inline constexpr int kMaxWireOctets = kMaxInfo + kHeaderOctets + 3;  // the longest frame a builder lays

// (dlci << 2) | C/R | EA.
constexpr std::uint8_t Address(int dlci) { return static_cast<std::uint8_t>((dlci << 2) | kCrBit | kEaBit); }

// One length octet for n information octets, EA set.
constexpr std::uint8_t LengthOctet(int n) { return static_cast<std::uint8_t>((n << 1) | kEaBit); }

// UIH with or without P/F: its FCS covers the header only.
constexpr bool IsUih(std::uint8_t control) { return (control & ~kPfBit) == kUih; }

// The header of a received UIH frame, given from its address octet: address, control and the
// length field, whose second octet follows when the first one's EA bit is clear. Its FCS covers
// these octets, and its information starts after them.
constexpr int UihHeaderOctets(const std::uint8_t* octets)
{
    return (octets[2] & kEaBit) ? kHeaderOctets : kHeaderOctets + 1;
}

// FCS of a frame given from its address octet: a UIH frame's covers its header only, three
// octets, or four when its length field has two.
std::uint8_t ComputeFcs(const std::uint8_t* octets, int count);

// A received frame from its address octet to its FCS octet: is the FCS right?
bool CheckFcs(const std::uint8_t* stored, int count);

// The one frame writer: lays flag, header (address, control, length field), information, FCS
// and flag straight into out, which has room for headerCount + length + 3 octets. Returns the
// number of octets laid.
int WriteFrame(const std::uint8_t* header, int headerCount, const std::uint8_t* info, int length, std::uint8_t* out);

// Builders; each returns the number of octets laid into out, which has room for kMaxWireOctets.
int BuildSabm(int dlci, std::uint8_t* out);
int BuildDisc(int dlci, std::uint8_t* out);
// length 0 to kMaxInfo; any other length lays nothing and returns 0.
int BuildUih(int dlci, const std::uint8_t* data, int length, std::uint8_t* out);
int BuildModemStatus(int dlci, std::uint8_t v, std::uint8_t* out);
int BuildBreak(int dlci, std::uint8_t v, std::uint8_t* out);
int BuildTest(std::uint8_t* out);

}  // namespace frame
