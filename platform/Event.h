#pragma once

#include <cstdint>

#include "platform/Mutex.h"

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
    Mutex mutex_;
    CondVar changed_;
    bool signaled_ GUARDED_BY(mutex_);
};
