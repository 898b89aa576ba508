#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace modulesim {

// One direction of a serial line of a given baud rate, 10 bits an octet: every octet takes
// 10/baud seconds to pass, one after the other, whether it comes alone or in a stream. The line
// knows of the octets it has found waiting and passes them back to back; one found at a look
// begins then at the earliest, or once the octets found before it have passed. Time in which the
// line stood idle or was held up is not made up later. Times are ns on the monotonic clock.
// Baud 0 means no limit.
class LineRate {
public:
    explicit LineRate(unsigned baud) : baud_(baud) {}

    // No octet found is still to pass: the line waits for the next.
    bool Idle() const { return known_ == 0; }

    // A look at nowNs: how many of the octets found so far have passed by then. The caller moves
    // at most that many and tells Moved.
    std::size_t Due(std::int64_t nowNs) const
    {
        if (known_ == 0 || nowNs < startNs_)
            return 0;
        if (baud_ == 0)
            return known_;
        return std::min(known_, static_cast<std::size_t>((nowNs - startNs_) * baud_ / kNsPerOctetAtOneBaud));
    }

    // When the count-th of the octets found has passed (count from 1); rounded up, so that no
    // octet passes early.
    std::int64_t PassedAt(std::size_t count) const { return PassedAt(baud_, startNs_, count); }

    // The same for octets that a line of this rate began on at startNs.
    static std::int64_t PassedAt(std::int64_t baud, std::int64_t startNs, std::size_t count)
    {
        if (baud == 0)
            return startNs;
        return startNs + (static_cast<std::int64_t>(count) * kNsPerOctetAtOneBaud + baud - 1) / baud;
    }

    // After a look at nowNs: `moved` of the `due` octets went, and `waiting` octets (those moved
    // included) were there. When fewer went than were due, the far end took no more: the rest
    // count as found again at the next look.
    void Moved(std::int64_t nowNs, std::size_t moved, std::size_t due, std::size_t waiting)
    {
        startNs_ = PassedAt(moved);
        if (moved < due) {
            known_ = 0;
            return;
        }
        known_ -= moved;
        if (known_ == 0)
            startNs_ = std::max(startNs_, nowNs);
        known_ = std::max(known_, waiting > moved ? waiting - moved : 0);
    }

    // When the next octets found will have passed, about a millisecond of them at most; -1 while
    // none are known.
    std::int64_t NextLookNs() const
    {
        if (known_ == 0)
            return -1;
        return PassedAt(std::min(known_, std::max<std::size_t>(1, static_cast<std::size_t>(baud_) / kBitsPerOctet / 1000)));
    }

private:
    static constexpr std::int64_t kBitsPerOctet = 10;
    static constexpr std::int64_t kNsPerOctetAtOneBaud = kBitsPerOctet * 1'000'000'000;

    const std::int64_t baud_;
    std::size_t known_ = 0;     // octets found that have not passed yet
    std::int64_t startNs_ = 0;  // when the line began on the first of them, or was free again
};

}  // namespace modulesim
