#include "platform/Event.h"

#include <chrono>

Event::Event(bool manualReset, bool initialState) : manualReset_(manualReset), signaled_(initialState) {}

void Event::Set()
{
    {
        std::lock_guard lock(mutex_);
        signaled_ = true;
    }
    if (manualReset_)
        changed_.notify_all();
    else
        changed_.notify_one();
}

void Event::Reset()
{
    std::lock_guard lock(mutex_);
    signaled_ = false;
}

WaitResult Event::Wait(std::uint32_t timeoutMs)
{
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signaled_; }))
        return WaitResult::Timeout;
    if (!manualReset_)
        signaled_ = false;
    return WaitResult::Signaled;
}
