/*
 * Parses frames one octet at a time with a step machine: it hunts for a flag, then collects the
 * address, control, one or two length octets, the information, and the FCS, and finally checks the
 * closing flag and the FCS. octets_ holds everything between the flags. headerLength_ marks where
 * the information starts, and remaining_ counts the information octets still due.
 */
#include "FrameParser.h"

namespace modulesim {

void FrameParser::Reset()
{
    // Back to Hunt: after a reset, every octet is ignored until a flag appears.
    step_ = Step::Hunt;
    octets_.clear();
    headerLength_ = 0;
    remaining_ = 0;
}

FrameParser::Outcome FrameParser::Feed(std::uint8_t octet, std::int64_t nowNs, Frame& frame)
{
    switch (step_) {
    case Step::Hunt:
        if (octet == kFlag)
            step_ = Step::Address;
        return Outcome::None;
    case Step::Address:
        if (octet == kFlag)  // fill flag, or the second of closing and opening flag
            return Outcome::None;
        // assign starts a new buffer, discarding any octets left from a dropped frame.
        octets_.assign(1, octet);
        step_ = Step::Control;
        return Outcome::None;
    case Step::Control:
        octets_.push_back(octet);
        step_ = Step::Length;
        return Outcome::None;
    case Step::Length:
        octets_.push_back(octet);
        // The low bit is EA and the upper seven bits are the length. For example, 0x05 gives
        // remaining_ 2 and a single length octet.
        remaining_ = octet >> 1;
        step_ = (octet & kEa) ? Step::Info : Step::Length2;
        break;
    case Step::Length2:
        octets_.push_back(octet);
        // The second octet supplies bits 7 and up: 0x02 adds 256.
        remaining_ |= static_cast<std::size_t>(octet) << 7;
        step_ = Step::Info;
        break;
    case Step::Info:
        octets_.push_back(octet);
        --remaining_;
        break;
    case Step::FcsOctet:
        octets_.push_back(octet);
        step_ = Step::ClosingFlag;
        return Outcome::None;
    case Step::ClosingFlag:
        return Close(octet, nowNs, frame);
    }
    // This check runs after the switch so that a length of 0 goes straight to FcsOctet. Without
    // it, the Info case would decrement 0.
    if (step_ == Step::Info) {
        // The step first becomes Info right after the length octets, so headerLength_ becomes 3 or
        // 4 and then stays fixed until Reset.
        if (headerLength_ == 0)
            headerLength_ = octets_.size();
        if (remaining_ == 0)
            step_ = Step::FcsOctet;
    }
    return Outcome::None;
}

FrameParser::Outcome FrameParser::Close(std::uint8_t octet, std::int64_t nowNs, Frame& frame)
{
    // Drops the frame if the closing flag is missing or the FCS does not match.
    if (octet != kFlag || !FcsGood()) {
        Reset();
        // A flag where the closing flag belongs still opens the next frame.
        if (octet == kFlag)
            step_ = Step::Address;
        return Outcome::Dropped;
    }
    frame.timeMs = nowNs / kNsPerMs;
    frame.passedNs = nowNs;
    frame.address = octets_[0];
    frame.control = octets_[1];
    // The information runs from the end of the header up to, but not including, the FCS octet.
    frame.info.assign(octets_.begin() + static_cast<std::ptrdiff_t>(headerLength_), octets_.end() - 1);
    frame.wire.assign(1, kFlag);
    frame.wire.insert(frame.wire.end(), octets_.begin(), octets_.end());
    frame.wire.push_back(kFlag);
    Reset();
    // The closing flag also serves as the next frame's opening flag, so the parser waits for an
    // address, not for another flag.
    step_ = Step::Address;
    return Outcome::Good;
}

bool FrameParser::FcsGood() const
{
    // FcsCoverage decides, from the control octet, the header length and the count before the FCS,
    // how many leading octets the check covers. The last octet is the received FCS.
    const std::size_t covered = FcsCoverage(octets_[1], headerLength_, octets_.size() - 1);
    return Fcs(std::span(octets_).first(covered)) == octets_.back();
}

}  // namespace modulesim
