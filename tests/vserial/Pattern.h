#pragma once

#include <cstddef>
#include <cstdint>

// The bytes the tests send: every octet value occurs, and a lost, doubled or moved piece shows.
inline std::uint8_t PatternByte(std::size_t i)
{
    return static_cast<std::uint8_t>(i ^ (i >> 8) ^ (i >> 16));
}
