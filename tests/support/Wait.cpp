#include "tests/support/Wait.h"

#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace support {

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::optional<long> PollTimeoutOf(pid_t thread)
{
    std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    std::string fds;
    std::string count;
    std::string timeout;
    if (!(syscall >> number >> fds >> count >> timeout) || number != SYS_poll)
        return std::nullopt;
    return std::stol(timeout, nullptr, 16);
}

}  // namespace support
