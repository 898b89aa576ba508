#include "mux/Frame.h"

#include <algorithm>
#include <array>

namespace frame {
namespace {

// Reflected CRC-8 of x^8 + x^2 + x + 1: 0xE0 is the polynomial with its bits reversed.
constexpr std::array<std::uint8_t, 256> MakeFcsTable()
{
    std::array<std::uint8_t, 256> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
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

// The FCS of a frame whose header, if it is a UIH frame, has uihHeader octets. A builder knows
// its header's length; only a frame given whole needs its length field read for it.
std::uint8_t FcsOf(const std::uint8_t* octets, int count, int uihHeader)
{
    return static_cast<std::uint8_t>(0xFF - FcsAdd(kFcsInit, octets, CoveredOctets(octets, count, uihHeader)));
}

}  // namespace

std::uint8_t ComputeFcs(const std::uint8_t* octets, int count)
{
    // A short input has no length field to look at; it is covered whole.
    return FcsOf(octets, count, count >= kHeaderOctets ? UihHeaderOctets(octets) : kHeaderOctets);
}

bool CheckFcs(const std::uint8_t* stored, int count)
{
    if (count < kHeaderOctets + 1)
        return false;
    const int withoutFcs = count - 1;
    std::uint8_t f = FcsAdd(kFcsInit, stored, CoveredOctets(stored, withoutFcs, UihHeaderOctets(stored)));
    f = kFcsTable[f ^ stored[withoutFcs]];
    return f == kGoodFcs;
}

int WriteFrame(const std::uint8_t* header, int headerCount, const std::uint8_t* info, int length, std::uint8_t* out)
{
    std::uint8_t* const octets = out + 1;
    const int count = headerCount + length;
    out[0] = kFlag;                                  // opening flag
    std::copy_n(header, headerCount, octets);        // address, control, length field
    std::copy_n(info, length, octets + headerCount); // information
    octets[count] = FcsOf(octets, count, headerCount); // FCS
    octets[count + 1] = kFlag;                       // closing flag
    return count + 3;
}

int BuildSabm(int dlci, std::uint8_t* out)
{
    const std::uint8_t header[] = {Address(dlci), kSabm, LengthOctet(0)};
    return WriteFrame(header, sizeof header, nullptr, 0, out);
}

int BuildDisc(int dlci, std::uint8_t* out)
{
    const std::uint8_t header[] = {Address(dlci), kDisc, LengthOctet(0)};
    return WriteFrame(header, sizeof header, nullptr, 0, out);
}

int BuildUih(int dlci, const std::uint8_t* data, int length, std::uint8_t* out)
{
    if (length < 0 || length > kMaxInfo)
        return 0;
    const std::uint8_t header[] = {Address(dlci), kUih, LengthOctet(length)};
    return WriteFrame(header, sizeof header, data, length, out);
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
    std::copy_n(kTestPattern, patternLength, message + 2);
    return BuildUih(0, message, sizeof message, out);
}

}  // namespace frame
