#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

enum class WaitResult { Signaled, Timeout };

// Stands for a Win32 event: auto-reset (one waiter is released and the event clears) or
// manual-reset (stays set until Reset). Safe from any thread.
class Event {
public:
    Event(bool manualReset, bool initialState);

    void Set();
    void Reset();
    WaitResult Wait(std::uint32_t timeoutMs);

private:
    const bool manualReset_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool signaled_;  // guarded by mutex_
};
