#include <gtest/gtest.h>

#include <atomic>

#include "platform/Event.h"
#include "platform/Thread.h"
#include "platform/Tick.h"

namespace {

class CountingThread : public TThread {
public:
    explicit CountingThread(Event& done) : TThread(true), done_(done) {}
    ~CountingThread() override { WaitFor(); }
    std::atomic<int> runs{0};

protected:
    void Execute() override
    {
        while (!Terminated()) {
            ++runs;
            Sleep(1);
        }
        done_.Set();
    }

private:
    Event& done_;
};

class SelfFreeingThread : public TThread {
public:
    SelfFreeingThread(Event& done, std::atomic<bool>& destroyed) : TThread(true), done_(done), destroyed_(destroyed)
    {
        SetFreeOnTerminate(true);
    }
    ~SelfFreeingThread() override { destroyed_ = true; }

protected:
    void Execute() override { done_.Set(); }

private:
    Event& done_;
    std::atomic<bool>& destroyed_;
};

TEST(Thread, RunsOnlyAfterResumeAndStopsOnTerminate)
{
    Event done(true, false);
    CountingThread thread(done);
    Sleep(20);
    EXPECT_EQ(thread.runs, 0);
    thread.Resume();
    while (thread.runs == 0)
        Sleep(1);
    thread.Terminate();
    EXPECT_EQ(done.Wait(2000), WaitResult::Signaled);
}

TEST(Thread, FreeOnTerminateDeletesTheObjectWhenExecuteEnds)
{
    Event done(true, false);
    std::atomic<bool> destroyed{false};
    (new SelfFreeingThread(done, destroyed))->Resume();
    ASSERT_EQ(done.Wait(2000), WaitResult::Signaled);
    for (int i = 0; i < 2000 && !destroyed; ++i)
        Sleep(1);
    EXPECT_TRUE(destroyed);
}

TEST(Event, AutoResetReleasesOneWaitAndClears)
{
    Event event(false, true);
    EXPECT_EQ(event.Wait(0), WaitResult::Signaled);
    EXPECT_EQ(event.Wait(10), WaitResult::Timeout);
}

TEST(Event, ManualResetStaysSetUntilReset)
{
    Event event(true, false);
    event.Set();
    EXPECT_EQ(event.Wait(0), WaitResult::Signaled);
    EXPECT_EQ(event.Wait(0), WaitResult::Signaled);
    event.Reset();
    EXPECT_EQ(event.Wait(10), WaitResult::Timeout);
}

TEST(Event, SetFromAnotherThreadEndsATimedWait)
{
    Event event(false, false);
    Event started(true, false);
    std::thread setter([&] {
        started.Wait(1000);
        event.Set();
    });
    const std::uint32_t before = GetTickCount();
    started.Set();
    EXPECT_EQ(event.Wait(5000), WaitResult::Signaled);
    EXPECT_LT(GetTickCount() - before, 4000u);
    setter.join();
}

}  // namespace
