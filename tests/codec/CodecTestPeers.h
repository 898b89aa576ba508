#pragma once

// Test peers of the frame receiver, shared by the unit tests, the fuzz target and the benchmark.
// Nothing here uses the codec's own FCS table: the check is a bitwise CRC written afresh.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "mux/Deframer.h"

namespace codec_test {

using Bytes = std::vector<std::uint8_t>;

// The reflected CRC-8 of x^8 + x^2 + x + 1, one bit at a time.
inline std::uint8_t BitwiseCrc(std::span<const std::uint8_t> octets, std::uint8_t crc = 0xFF)
{
    for (std::uint8_t b : octets) {
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint8_t>((crc >> 1) ^ 0xE0) : static_cast<std::uint8_t>(crc >> 1);
    }
    return crc;
}

inline std::uint8_t ReferenceFcs(std::span<const std::uint8_t> covered)
{
    return static_cast<std::uint8_t>(0xFF - BitwiseCrc(covered));
}

inline bool IsUihControl(std::uint8_t control) { return (control & 0xEF) == 0xEF; }

// The header of a frame from its address octet: address, control, one or two length octets by
// the first one's EA bit. A UIH frame's FCS covers these octets. Read afresh here, so that the
// reference does not share a fault with the receiver that it checks.
inline std::size_t UihHeaderLength(std::span<const std::uint8_t> frame) { return (frame[2] & 1) ? 3 : 4; }

// The information length that the length field of a frame's header says.
inline std::size_t InfoLength(std::span<const std::uint8_t> frame)
{
    const std::size_t low = frame[2] >> 1;
    return UihHeaderLength(frame) == 3 ? low : low | static_cast<std::size_t>(frame[3]) << 7;
}

// What a handler saw: a UA (its DLCI) or a UIH frame (its DLCI and octets without the FCS).
struct Received {
    bool isUa;
    int dlci;
    Bytes octets;
    std::uint8_t fcs;  // the octet after the frame, as the receiver stored it (UIH only)

    bool operator==(const Received& other) const
    {
        return isUa == other.isUa && dlci == other.dlci && octets == other.octets && fcs == other.fcs;
    }
    // "UA 1", or "UIH 1: 07 EF 05 41 54 / 30" with the frame's octets and its FCS.
    friend std::ostream& operator<<(std::ostream& out, const Received& frame)
    {
        if (frame.isUa)
            return out << "UA " << frame.dlci;
        static constexpr char kHex[] = "0123456789ABCDEF";
        out << "UIH " << frame.dlci << ":";
        for (std::uint8_t b : frame.octets)
            out << ' ' << kHex[b >> 4] << kHex[b & 0x0F];
        return out << " / " << kHex[frame.fcs >> 4] << kHex[frame.fcs & 0x0F];
    }
};

class RecordingHandler : public FrameHandler {
public:
    void OnUa(int dlci) override { frames.push_back({true, dlci, {}, 0}); }
    void OnUih(int dlci, const std::uint8_t* frame, int count) override
    {
        // The receiver hands its own store, which holds the FCS right after the frame.
        frames.push_back({false, dlci, Bytes(frame, frame + count), frame[count]});
    }

    std::vector<Received> frames;
};

// The receiver's rules read straight off the whole stream, for comparison: a flag opens a frame,
// and so does every flag right after it, since no address is a flag; the length field says where
// the FCS lies; the octet after it must be a flag, and that flag may open the next frame. When a
// frame ends otherwise, the search for an opening flag starts after the octet found in the closing
// flag's place, or after the length field of a frame too long to store.
inline std::vector<Received> ReferenceReceive(std::span<const std::uint8_t> stream)
{
    std::vector<Received> frames;
    std::size_t at = 0;
    const std::size_t end = stream.size();
    while (at < end) {
        if (stream[at++] != 0xF9)
            continue;
        while (at < end && stream[at] == 0xF9)
            ++at;
        if (end - at < 3)
            break;
        const std::size_t start = at;
        const std::size_t header = UihHeaderLength(stream.subspan(start));
        if (end - at < header)
            break;
        const std::size_t info = InfoLength(stream.subspan(start));
        if (info + header + 1 > 128) {
            at = start + header;
            continue;
        }
        const std::size_t fcsAt = start + header + info;
        if (fcsAt + 1 >= end)
            break;
        if (stream[fcsAt + 1] != 0xF9) {
            at = fcsAt + 2;
            continue;
        }
        at = fcsAt + 1;  // the closing flag, read again as an opening flag
        const std::span<const std::uint8_t> frame = stream.subspan(start, header + info);
        const std::uint8_t control = frame[1];
        const std::span<const std::uint8_t> covered = IsUihControl(control) ? frame.first(header) : frame;
        if (ReferenceFcs(covered) != stream[fcsAt])
            continue;
        const int dlci = frame[0] >> 2;
        if (control == 0x73)
            frames.push_back({true, dlci, {}, 0});
        else if (control == 0xEF)
            frames.push_back({false, dlci, Bytes(frame.begin(), frame.end()), stream[fcsAt]});
    }
    return frames;
}

}  // namespace codec_test
