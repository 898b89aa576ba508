/*
 * Builds the byte images of multiplexer frames and of the control messages carried in their
 * information field, with the length encoding and check octet they share. BuildUih and
 * BuildMessage both use AppendLength, and BuildFrame puts the header, the information and the
 * check octet between two flags.
 */
#include "sim/ModuleSimulator.h"

namespace modulesim {

namespace {

constexpr std::uint8_t kCrcPolynomialReflected = 0xE0;  // x^8 + x^2 + x + 1, bit-reversed

bool IsUih(std::uint8_t control) { return (control & kUih) == kUih; }

// Length field: one octet (n << 1 | EA) up to 127, else two octets with the high bits second.
void AppendLength(std::vector<std::uint8_t>& out, std::size_t n)
{
    if (n <= 127) {
        out.push_back(static_cast<std::uint8_t>((n << 1) | kEa));
        return;
    }
    // Example: n = 200 gives 0x90 (72 << 1, EA clear), then 0x01.
    out.push_back(static_cast<std::uint8_t>((n & 0x7F) << 1));
    out.push_back(static_cast<std::uint8_t>(n >> 7));
}

}  // namespace

// Reflected CRC-8 from an all-ones start, sent as its ones' complement: in eight bits, 0xFF - crc
// equals ~crc.
std::uint8_t Fcs(std::span<const std::uint8_t> octets)
{
    std::uint8_t crc = 0xFF;
    for (std::uint8_t octet : octets) {
        crc ^= octet;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ kCrcPolynomialReflected)
                            : static_cast<std::uint8_t>(crc >> 1);
    }
    return static_cast<std::uint8_t>(0xFF - crc);
}

// UIH frames check only the address, control and length octets; every other type checks the
// information too.
std::size_t FcsCoverage(std::uint8_t control, std::size_t headerLength, std::size_t frameLength)
{
    return IsUih(control) ? headerLength : frameLength;
}

std::vector<std::uint8_t> BuildFrame(std::uint8_t address, std::uint8_t control,
                                     std::span<const std::uint8_t> info)
{
    std::vector<std::uint8_t> frame{kFlag, address, control};
    AppendLength(frame, info.size());
    const std::size_t headerEnd = frame.size();
    frame.insert(frame.end(), info.begin(), info.end());
    // Both lengths leave out the opening flag, which subspan(1, ...) also skips, so the check
    // starts at the address.
    const std::size_t covered = FcsCoverage(control, headerEnd - 1, frame.size() - 1);
    frame.push_back(Fcs(std::span(frame).subspan(1, covered)));
    frame.push_back(kFlag);
    return frame;
}

std::vector<std::uint8_t> BuildUih(int dlci, std::span<const std::uint8_t> info)
{
    return BuildFrame(Address(dlci), kUih, info);
}

std::vector<std::uint8_t> BuildMessage(std::uint8_t type, std::span<const std::uint8_t> value)
{
    std::vector<std::uint8_t> message{type};
    AppendLength(message, value.size());
    message.insert(message.end(), value.begin(), value.end());
    return message;
}

}  // namespace modulesim
