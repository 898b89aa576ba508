#pragma once

#include <functional>

#include "tests/support/Wait.h"

namespace support {

// As WaitUntil, but runs the main thread's events between the checks, as the message loop would.
bool RunEventsUntil(const std::function<bool()>& condition, int timeoutMs = kPatienceMs);

}  // namespace support
