#include "mux/Frame.h"

#include <array>
#include <cstring>

namespace frame {
namespace {

// Reflected CRC-8 of x^8 + x^2 + x + 1: 0xE0 is the polynomial with its bits reversed.
constexpr std::array<std::uint8_t, 256> MakeFcsTable()
{
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        std::uint8_t crc = static_cast<std::uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0xE0) : static_cast<std::uint8_t>(crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> kFcsTable = MakeFcsTable();
static_assert(kFcsTable[0x01] == 0x91 && kFcsTable[0x80] == 0xE0);

constexpr std::uint8_t kFcsInit = 0xFF;

std::uint8_t FcsAdd(std::uint8_t f, const std::uint8_t* octets, int count)
{
    for (int i = 0; i < count; ++i)
        f = kFcsTable[f ^ octets[i]];
    return f;
}

// Octets covered by the FCS: a UIH frame's header, else the whole frame.
int CoveredOctets(const std::uint8_t* octets, int count, int uihHeader)
{
    if (count >= 2 && IsUih(octets[1]))
        return count < uihHeader ? count : uihHeader;
    return count;
}

}  // namespace

std::uint8_t ComputeFcs(const std::uint8_t* octets, int count)
{
    return static_cast<std::uint8_t>(0xFF - FcsAdd(kFcsInit, octets, CoveredOctets(octets, count, kHeaderOctets)));
}

bool CheckFcs(const std::uint8_t* stored, int count)
{
    if (count < kHeaderOctets + 1)
        return false;
    // A UIH frame's header ends with the length octet whose EA bit is set.
    const int header = (stored[2] & kEaBit) ? kHeaderOctets : kHeaderOctets + 1;
    const int withoutFcs = count - 1;
    std::uint8_t f = FcsAdd(kFcsInit, stored, CoveredOctets(stored, withoutFcs, header));
    f = kFcsTable[f ^ stored[withoutFcs]];
    return f == kGoodFcs;
}

int WriteFrame(const std::uint8_t* octets, int count, std::uint8_t* out)
{
    out[0] = kFlag;                                  // opening flag
    std::memcpy(out + 1, octets, count);             // address, control, length, information
    out[count + 1] = ComputeFcs(octets, count);      // FCS
    out[count + 2] = kFlag;                          // closing flag
    return count + 3;
}

int BuildSabm(int dlci, std::uint8_t* out)
{
    const std::uint8_t octets[] = {Address(dlci), kSabm, LengthOctet(0)};
    return WriteFrame(octets, sizeof octets, out);
}

int BuildDisc(int dlci, std::uint8_t* out)
{
    const std::uint8_t octets[] = {Address(dlci), kDisc, LengthOctet(0)};
    return WriteFrame(octets, sizeof octets, out);
}

int BuildUih(int dlci, const std::uint8_t* data, int length, std::uint8_t* out)
{
    if (length < 0 || length > kMaxInfo)
        return 0;
    std::uint8_t octets[kHeaderOctets + kMaxInfo] = {Address(dlci), kUih, LengthOctet(length)};
    if (length != 0)
        std::memcpy(octets + kHeaderOctets, data, length);
    return WriteFrame(octets, kHeaderOctets + length, out);
}

int BuildModemStatus(int dlci, std::uint8_t v, std::uint8_t* out)
{
    // type, length 2, the DLCI's address octet, the V.24 signals
    const std::uint8_t message[] = {kModemStatusType, LengthOctet(2), Address(dlci), v};
    return BuildUih(0, message, sizeof message, out);
}

int BuildBreak(int dlci, std::uint8_t v, std::uint8_t* out)
{
    // as the modem status, with a third value octet: a break signal of no stated length
    const std::uint8_t message[] = {kModemStatusType, LengthOctet(3), Address(dlci), v, kBreakOctet};
    return BuildUih(0, message, sizeof message, out);
}

int BuildTest(std::uint8_t* out)
{
    constexpr int patternLength = sizeof kTestPattern - 1;
    std::uint8_t message[2 + patternLength] = {kTestCommandType, LengthOctet(patternLength)};
    std::memcpy(message + 2, kTestPattern, patternLength);
    return BuildUih(0, message, sizeof message, out);
}

}  // namespace frame
