/*
 * Set raises a flag under the mutex and wakes waiters; Wait sleeps until the flag is up or the
 * timeout ends.
 */
#include "platform/Event.h"

#include <chrono>

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset), signaled_(initialState) {}

void Event::Set()
{
    {
        MutexLock lock(mutex_);
        signaled_ = true;
    }
    if (manualReset_)
        changed_.NotifyAll();
    else
        changed_.NotifyOne();
}

void Event::Reset()
{
    MutexLock lock(mutex_);
    signaled_ = false;
}

WaitResult Event::Wait(std::uint32_t timeoutMs)
{
    MutexLock lock(mutex_);
    const auto signaled = [this]() REQUIRES(mutex_) { return signaled_; };
    if (!changed_.WaitFor(mutex_, std::chrono::milliseconds(timeoutMs), signaled))
        return WaitResult::Timeout;
    // The waiter that saw the flag clears it, so one Set lets one waiter through.
    if (!manualReset_)
        signaled_ = false;
    return WaitResult::Signaled;
}
