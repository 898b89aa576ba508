#pragma once

#include <cstdint>

// The octets of the basic option of 3GPP TS 27.010 as this engine sends and reads them.
// Pure functions: no port, no lock. Every builder lays its frame through WriteFrame.
namespace frame {

inline constexpr std::uint8_t kFlag = 0xF9;
inline constexpr std::uint8_t kSabm = 0x3F;  // SABM with P set
inline constexpr std::uint8_t kDisc = 0x53;  // DISC with P set
inline constexpr std::uint8_t kUih = 0xEF;   // UIH with P/F clear
inline constexpr std::uint8_t kUa = 0x73;    // UA with F set
inline constexpr std::uint8_t kGoodFcs = 0xCF;

inline constexpr int kMaxData = 100;           // most data bytes of one UIH frame built here
inline constexpr int kMaxFrameOctets = 128;    // address to FCS, as the receiver stores them
inline constexpr int kMaxWireOctets = 127 + 6; // the longest frame a builder lays out

// (dlci << 2) | C/R | EA.
constexpr std::uint8_t Address(int dlci) { return static_cast<std::uint8_t>((dlci << 2) | 0x03); }

// FCS of a frame given from its address octet: a UIH frame's covers its first three octets only.
std::uint8_t ComputeFcs(const std::uint8_t* octets, int count);

// A received frame from its address octet to its FCS octet: is the FCS right?
bool CheckFcs(const std::uint8_t* stored, int count);

// The one frame writer: lays flag, the octets (address to end of information), FCS and flag
// into out, which has room for count + 3 octets. Returns the number of octets laid.
int WriteFrame(const std::uint8_t* octets, int count, std::uint8_t* out);

// Builders; each returns the number of octets laid into out (at most kMaxWireOctets).
int BuildSabm(int dlci, std::uint8_t* out);
int BuildDisc(int dlci, std::uint8_t* out);
int BuildUih(int dlci, const std::uint8_t* data, int length, std::uint8_t* out);
int BuildModemStatus(int dlci, std::uint8_t v, std::uint8_t* out);
int BuildBreak(int dlci, std::uint8_t v, std::uint8_t* out);
int BuildTest(std::uint8_t* out);

}  // namespace frame
