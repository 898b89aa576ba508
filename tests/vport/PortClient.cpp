/*
 * Drives a virtual port from the test as an application would: a non-blocking raw descriptor, with
 * every write and read going through one poll loop that keeps a single deadline.
 */
#include "PortClient.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamps at 0; truncation turns under a millisecond left into 0, which the loop treats as
    // expired.
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

PortClient::PortClient(const std::filesystem::path& path, bool rtsCts)
{
    // Non-blocking so reads and writes never stall the loop; O_NOCTTY so the port does not become
    // the process's controlling terminal.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ == -1)
        throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
    // Raw mode passes bytes unchanged, with no echo, line editing or translation.
    termios settings{};
    ::tcgetattr(fd_, &settings);
    ::cfmakeraw(&settings);
    ::cfsetispeed(&settings, B115200);
    ::cfsetospeed(&settings, B115200);
    if (rtsCts)
        settings.c_cflag |= CRTSCTS;
    else
        settings.c_cflag &= ~CRTSCTS;
    ::tcsetattr(fd_, TCSANOW, &settings);
}

PortClient::~PortClient()
{
    Close();
}

void PortClient::Close()
{
    if (fd_ != -1)
        ::close(fd_);
    // Reset, so a later Close or the destructor does not close the number again.
    fd_ = -1;
}

bool PortClient::Write(const std::vector<std::uint8_t>& bytes, int timeoutMs)
{
    std::vector<std::uint8_t> ignored;
    return Exchange(bytes, 0, ignored, timeoutMs);
}

bool PortClient::Write(const std::string& text, int timeoutMs)
{
    return Write(std::vector<std::uint8_t>(text.begin(), text.end()), timeoutMs);
}

std::vector<std::uint8_t> PortClient::Read(std::size_t count, int timeoutMs)
{
    std::vector<std::uint8_t> in;
    // Exchange's answer is dropped: the size of the result shows whether all bytes came.
    Exchange({}, count, in, timeoutMs);
    return in;
}

bool PortClient::Exchange(const std::vector<std::uint8_t>& out, std::size_t inCount, std::vector<std::uint8_t>& in,
                          int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t sent = 0;
    std::uint8_t buffer[4096];
    // An empty out with an inCount of 0 skips the loop and answers true at once.
    while (sent < out.size() || in.size() < inCount) {
        pollfd ends{fd_, 0, 0};
        if (sent < out.size())
            ends.events |= POLLOUT;
        if (in.size() < inCount)
            ends.events |= POLLIN;
        const int left = MsLeft(deadline);
        // A poll that only times out loops back and fails on the next deadline check.
        if (left == 0 || ::poll(&ends, 1, left) == -1)
            return false;
        if ((ends.revents & POLLIN) != 0) {
            // Never reads past inCount, so any later bytes stay in the port for the next call.
            const ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, inCount - in.size()));
            if (got > 0)
                in.insert(in.end(), buffer, buffer + got);
        }
        if ((ends.revents & POLLOUT) != 0) {
            const ssize_t put = ::write(fd_, out.data() + sent, std::min<std::size_t>(out.size() - sent, 4096));
            if (put > 0)
                sent += static_cast<std::size_t>(put);
        }
    }
    return true;
}
