#pragma once

#include <atomic>
#include <thread>

#include "platform/Mutex.h"

// Stands for the class library's TThread: a worker whose Execute runs on a thread of its own.
//
// The thread starts at Resume (once). Terminate only sets the flag that Execute polls; the owner
// wakes the thread by its own means. With FreeOnTerminate set, the object deletes itself when
// Execute returns and nobody else may touch it after Resume. Otherwise the owner destroys it;
// a derived class whose Execute uses its own members calls WaitFor in its destructor.
class TThread {
public:
    explicit TThread(bool createSuspended);
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    void Resume();
    void Terminate() { terminated_.store(true); }
    bool Terminated() const { return terminated_.load(); }
    void SetFreeOnTerminate(bool free) { freeOnTerminate_.store(free); }
    bool FreeOnTerminate() const { return freeOnTerminate_.load(); }

    // Blocks until Execute has returned; returns at once when the thread never started
    // or when called on the thread itself.
    void WaitFor();

protected:
    virtual void Execute() = 0;

private:
    static void Run(TThread* self);

    Mutex threadMutex_;  // orders the start against the thread's own detach
    // Set by Resume under threadMutex_; with FreeOnTerminate the thread detaches it under that
    // lock before it deletes itself. WaitFor and the destructor read it without the lock: the
    // owner calls them only without FreeOnTerminate, when nothing writes it after Resume, and the
    // self-deleting thread reads what it wrote itself.
    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> freeOnTerminate_{false};
};
