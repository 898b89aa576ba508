/*
 * Starts Execute on a std::thread through Run. threadMutex_ orders the assignment of thread_ in
 * Resume before the thread's own detach and self-deletion.
 */
#include "platform/Thread.h"

TThread::TThread(bool createSuspended)
{
    if (!createSuspended)
        Resume();
}

TThread::~TThread()
{
    if (thread_.joinable()) {
        // A thread cannot join itself (std::thread::join throws then), so on its own thread it is
        // detached.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void TThread::Resume()
{
    // exchange makes only the first Resume start a thread, and later calls return.
    if (started_.exchange(true))
        return;
    MutexLock lock(threadMutex_);
    thread_ = std::thread(&TThread::Run, this);
}

void TThread::WaitFor()
{
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void TThread::Run(TThread* self)
{
    {
        // This empty lock waits until Resume has finished assigning thread_, so the detach below
        // works on the assigned thread.
        MutexLock started(self->threadMutex_);
    }
    self->Execute();
    if (self->FreeOnTerminate()) {
        {
            MutexLock lock(self->threadMutex_);
            self->thread_.detach();
        }
        delete self;
    }
}
