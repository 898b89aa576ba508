/*
 * Waits for other threads and processes: polls a condition, reads from /proc the timeout of the
 * poll a thread is blocked in, and runs an action in a child whose text comes back through a pipe
 * before a deadline.
 */
#include "tests/support/Wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
        // With a timeout of 0, one failed check answers false at once.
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
    // The file holds the syscall number in decimal, then its arguments; poll's third argument is
    // its timeout, written in hex.
    if (!(syscall >> number >> fds >> count >> timeout) || number != SYS_poll)
        return std::nullopt;
    return std::stol(timeout, nullptr, 16);
}

std::optional<std::string> RunInChildWithin(const std::function<std::string()>& action, int timeoutMs)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == -1)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        // Whatever happens, the child never returns into the test.
        try {
            ::close(ends[0]);
            const std::string text = action();
            const bool told = ::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::_exit(told ? 0 : 1);
        } catch (...) {
            ::_exit(1);
        }
    }
    ::close(ends[1]);
    std::string text;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (child > 0 && !ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{ends[0], POLLIN, 0};
        // Once the deadline passes, or the poll times out or fails, the loop leaves with ended
        // still false.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[4096];
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        // A read of 0 means every write end is closed, so the child has finished writing.
        ended = got == 0;
    }
    ::close(ends[0]);
    if (child <= 0)
        return std::nullopt;
    // A child still running at the deadline is killed, so waitpid below does not hang.
    if (!ended)
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Text counts only when the pipe closed in time and the child exited with 0, which it does
    // only after writing all of it.
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

}  // namespace support
