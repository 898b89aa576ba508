#pragma once

#include <poll.h>

#include "platform/UniqueFd.h"

// The waits of the virtual-port control's threads: eventfds that wake a poll, and poll itself.
// Free of locks; any thread.

// An eventfd used as a flag: set by Signal, cleared by Clear, readable while set.
class EventFd {
public:
    // Throws EVirtualSerialPortError when none can be made.
    EventFd();

    int Get() const { return fd_.Get(); }
    void Signal();
    void Clear();

private:
    UniqueFd fd_;
};

// Blocks on the given descriptors; false when poll itself fails.
bool PollAll(pollfd* fds, nfds_t count, int timeoutMs);
// The events that fd shows now, 0 when poll fails.
short PollOne(int fd, short events);
