#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock, wrapping at 2^32 like the system tick counter.
std::uint32_t GetTickCount();

// Blocks the calling thread for ms milliseconds.
void Sleep(std::uint32_t ms);
