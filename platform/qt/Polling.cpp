/*
 * Wraps eventfd and poll for the control's threads, retrying each call that a signal interrupts.
 */
#include "platform/qt/Polling.h"

#include <sys/eventfd.h>

#include <cstdint>

#include "platform/SysError.h"
#include "platform/qt/IFTVirtualSerialPort.h"

EventFd::EventFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (!fd_.IsOpen())
        throw EVirtualSerialPortError(LastSysError("eventfd").Message());
}

void EventFd::Signal()
{
    const std::uint64_t one = 1;
    (void)RetryOnEintr([&] { return ::write(fd_.Get(), &one, sizeof one); });
}

void EventFd::Clear()
{
    // One read takes the whole counter to zero, however many Signals came; when the flag is
    // already clear, the non-blocking read fails at once.
    std::uint64_t count = 0;
    (void)RetryOnEintr([&] { return ::read(fd_.Get(), &count, sizeof count); });
}

bool PollAll(pollfd* fds, nfds_t count, int timeoutMs)
{
    return RetryOnEintr([&] { return ::poll(fds, count, timeoutMs); }) != -1;
}

short PollOne(int fd, short events)
{
    pollfd one{fd, events, 0};
    // A zero timeout makes this a check that never blocks.
    return PollAll(&one, 1, 0) ? one.revents : 0;
}
