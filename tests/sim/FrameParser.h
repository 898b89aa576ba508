#pragma once

#include "sim/ModuleSimulator.h"

namespace modulesim {

// Octets covered by the FCS: the header (address, control, length field) for UIH, the whole
// frame without its FCS otherwise.
std::size_t FcsCoverage(std::uint8_t control, std::size_t headerLength, std::size_t frameLength);

// Finds basic-option frames in a byte stream. Fill flags between frames are skipped and a
// closing flag may open the next frame; a frame whose FCS is wrong or whose closing flag is
// missing is dropped and the parser hunts for the next flag.
class FrameParser {
public:
    enum class Outcome { None, Good, Dropped };

    // Takes one octet; on Good, `frame` holds the frame just completed.
    Outcome Feed(std::uint8_t octet, std::int64_t nowNs, Frame& frame);
    void Reset();

private:
    enum class Step { Hunt, Address, Control, Length, Length2, Info, FcsOctet, ClosingFlag };

    Outcome Close(std::uint8_t octet, std::int64_t nowNs, Frame& frame);
    bool FcsGood() const;

    Step step_ = Step::Hunt;
    std::vector<std::uint8_t> octets_;  // address to FCS
    std::size_t headerLength_ = 0;
    std::size_t remaining_ = 0;
};

}  // namespace modulesim
