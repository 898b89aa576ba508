#pragma once

#include <sys/types.h>

#include <functional>

namespace support {

// The unprivileged user that tests hand files to or run as.
inline constexpr uid_t kNobody = 65534;

// Runs the check in a child process, as kNobody when the test runs as root, and returns whether
// the child ended with code 0.
bool RunUnprivileged(const std::function<bool()>& check);

}  // namespace support
