#pragma once

#include <functional>

namespace support {

// How long a test waits for what another thread or process must do.
inline constexpr int kPatienceMs = 5000;

// Checks the condition every millisecond until it holds; false when it still does not after
// timeoutMs.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kPatienceMs);

}  // namespace support
