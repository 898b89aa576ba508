#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace modulesim {

// How many bytes a line of a given baud rate (10 bits a byte) lets through at a time: a credit
// that grows with the time that passes, capped at 50 ms worth so that a pause is not made up
// in one burst. Baud 0 means no limit.
class LineRate {
public:
    LineRate(unsigned baud, std::int64_t nowMs)
        : bytesPerSecond_(baud == 0 ? 0 : std::max(1u, baud / 10)), lastMs_(nowMs)
    {
    }

    std::size_t Allowance(std::int64_t nowMs)
    {
        if (bytesPerSecond_ == 0)
            return std::numeric_limits<std::size_t>::max();
        credit_ = std::min(Cap(), credit_ + double(nowMs - lastMs_) * bytesPerSecond_ / 1000.0);
        lastMs_ = nowMs;
        return static_cast<std::size_t>(credit_);
    }

    void Spend(std::size_t bytes)
    {
        if (bytesPerSecond_ != 0)
            credit_ -= double(bytes);
    }

    // Time until the next whole byte may pass (only meaningful when Allowance gave 0).
    int MsUntilNextByte() const
    {
        const double ms = (1.0 - credit_) * 1000.0 / bytesPerSecond_;
        return std::max(1, static_cast<int>(ms + 0.999));
    }

private:
    static constexpr double kCapMs = 50.0;

    double Cap() const { return std::max(1.0, bytesPerSecond_ * kCapMs / 1000.0); }

    unsigned bytesPerSecond_;
    std::int64_t lastMs_;
    double credit_ = 0.0;
};

}  // namespace modulesim
