#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace support {

// How long a test waits for what another thread or process must do.
inline constexpr int kPatienceMs = 5000;

// Checks the condition every millisecond until it holds; false when it still does not after
// timeoutMs.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = kPatienceMs);

// The time-out in ms of the poll that the thread (a kernel thread id) is blocked in, as the
// kernel reports it; none while it runs or waits for anything else. Lets a test wait until a
// thread has come to its wait.
std::optional<long> PollTimeoutOf(pid_t thread);

// Runs the action in a child process and returns the text it returned, or nothing when it threw
// or has not returned within timeoutMs: then the child is killed. For a call that must not wait,
// so that one that does fails the test instead of holding it for ever.
std::optional<std::string> RunInChildWithin(const std::function<std::string()>& action, int timeoutMs = kPatienceMs);

}  // namespace support
