// An application on a virtual port, for the tests:
//   vserial_client hold PATH MS     open the port, keep it MS ms, close it
//   vserial_client send PATH COUNT  write COUNT pattern bytes, then wait for one byte
//   vserial_client recv PATH COUNT  read COUNT bytes and compare them with the pattern
//   vserial_client echo PATH COUNT  read COUNT bytes, write each back, then wait for one byte
//   vserial_client plain PATH BAUD  set the speed with EXTPROC cleared, as a program that sets
//                                   its terminal from scratch does
//   vserial_client write PATH TEXT  write TEXT and close at once, as a program that gives up
// Exit code 0 when all went as asked, 1 on wrong bytes, 2 on a failed call, 3 on a time-out.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/vserial/Pattern.h"

namespace {

constexpr int kOk = 0;
constexpr int kWrongBytes = 1;
constexpr int kFailed = 2;
constexpr int kTimedOut = 3;
constexpr int kWaitMs = 10000;

int Fail(const char* what)
{
    std::perror(what);
    return kFailed;
}

// Reads exactly count bytes; answers an exit code.
int ReadExactly(int fd, std::uint8_t* data, std::size_t count)
{
    for (std::size_t done = 0; done < count;) {
        pollfd in{fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, kWaitMs);
        if (ready == 0)
            return kTimedOut;
        if (ready == -1)
            return Fail("poll");
        const ssize_t n = ::read(fd, data + done, count - done);
        if (n <= 0)
            return Fail("read");
        done += static_cast<std::size_t>(n);
    }
    return kOk;
}

int WriteAll(int fd, const std::uint8_t* data, std::size_t count)
{
    for (std::size_t done = 0; done < count;) {
        const ssize_t n = ::write(fd, data + done, count - done);
        if (n == -1)
            return Fail("write");
        done += static_cast<std::size_t>(n);
    }
    return kOk;
}

int AwaitAck(int fd)
{
    std::uint8_t ack = 0;
    return ReadExactly(fd, &ack, 1);
}

int Send(int fd, std::size_t count)
{
    std::vector<std::uint8_t> data(count);
    for (std::size_t i = 0; i < count; ++i)
        data[i] = PatternByte(i);
    const int result = WriteAll(fd, data.data(), count);
    return result != kOk ? result : AwaitAck(fd);
}

int Receive(int fd, std::size_t count)
{
    std::vector<std::uint8_t> data(count);
    const int result = ReadExactly(fd, data.data(), count);
    if (result != kOk)
        return result;
    for (std::size_t i = 0; i < count; ++i) {
        if (data[i] != PatternByte(i))
            return kWrongBytes;
    }
    return kOk;
}

int Echo(int fd, std::size_t count)
{
    for (std::size_t done = 0; done < count; ++done) {
        std::uint8_t byte = 0;
        int result = ReadExactly(fd, &byte, 1);
        if (result == kOk)
            result = WriteAll(fd, &byte, 1);
        if (result != kOk)
            return result;
    }
    return AwaitAck(fd);
}

int SetPlainSpeed(int fd, std::size_t baud)
{
    termios settings{};
    if (::tcgetattr(fd, &settings) == -1)
        return Fail("tcgetattr");
    settings.c_lflag &= ~static_cast<tcflag_t>(EXTPROC);
    speed_t speed = B0;
    for (const auto& [code, value] : {std::pair<speed_t, std::size_t>{B9600, 9600}, {B57600, 57600}, {B115200, 115200}}) {
        if (value == baud)
            speed = code;
    }
    if (speed == B0)
        return kFailed;
    ::cfsetispeed(&settings, speed);
    ::cfsetospeed(&settings, speed);
    return ::tcsetattr(fd, TCSANOW, &settings) == -1 ? Fail("tcsetattr") : kOk;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s hold|send|recv|echo|plain|write PATH NUMBER|TEXT\n", argv[0]);
        return kFailed;
    }
    const std::string mode = argv[1];
    const auto number = static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10));
    const int fd = ::open(argv[2], O_RDWR | O_NOCTTY);
    if (fd == -1)
        return Fail("open");

    int result = kFailed;
    if (mode == "hold") {
        std::this_thread::sleep_for(std::chrono::milliseconds(number));
        result = kOk;
    } else if (mode == "send") {
        result = Send(fd, number);
    } else if (mode == "recv") {
        result = Receive(fd, number);
    } else if (mode == "echo") {
        result = Echo(fd, number);
    } else if (mode == "plain") {
        result = SetPlainSpeed(fd, number);
    } else if (mode == "write") {
        const std::string text = argv[3];
        result = WriteAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    ::close(fd);
    return result;
}
