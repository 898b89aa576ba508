/*
 * Tests TThread and Event. Threads are built suspended, with true passed to TThread, run Execute
 * only after Resume, and stop when Execute returns. LoopingThread polls Terminated until Terminate
 * is called, while SelfFreeingThread is deleted by the thread machinery once Execute ends. Event
 * takes manual reset first and initial state second, as the reset tests show.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/Event.h"
#include "platform/Thread.h"
#include "platform/Tick.h"

namespace {

// Long enough for any thread to be scheduled on a busy machine.
constexpr std::uint32_t kWaitMs = 10000;

class LoopingThread : public TThread {
public:
    LoopingThread(Event& running, Event& done) : TThread(true), running_(running), done_(done) {}
    // Waiting here keeps Execute, which holds references to the test's events, from outliving
    // them.
    ~LoopingThread() override { WaitFor(); }

protected:
    void Execute() override
    {
        running_.Set();
        // Sleep(1) between checks keeps the poll of Terminated from spinning.
        while (!Terminated())
            Sleep(1);
        done_.Set();
    }

private:
    Event& running_;
    Event& done_;
};

class SelfFreeingThread : public TThread {
public:
    SelfFreeingThread(Event& done, std::atomic<bool>& destroyed) : TThread(true), done_(done), destroyed_(destroyed)
    {
        // Set before Resume, so it is in force when Execute returns.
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
    Event running(true, false);
    Event done(true, false);
    LoopingThread thread(running, done);
    // While suspended, Execute has not run, so the 20 ms wait times out.
    EXPECT_EQ(running.Wait(20), WaitResult::Timeout);
    thread.Resume();
    ASSERT_EQ(running.Wait(kWaitMs), WaitResult::Signaled);
    // Terminate only raises the flag; the loop sees it within a millisecond or so and sets done.
    thread.Terminate();
    EXPECT_EQ(done.Wait(kWaitMs), WaitResult::Signaled);
}

TEST(Thread, FreeOnTerminateDeletesTheObjectWhenExecuteEnds)
{
    Event done(true, false);
    std::atomic<bool> destroyed{false};
    (new SelfFreeingThread(done, destroyed))->Resume();
    ASSERT_EQ(done.Wait(kWaitMs), WaitResult::Signaled);
    // The object goes on its own thread after Execute; an event set in its destructor could be
    // still in use by that thread when the wait ends, so the flag is polled.
    for (const std::uint32_t start = GetTickCount(); !destroyed && GetTickCount() - start < kWaitMs;)
        Sleep(1);
    EXPECT_TRUE(destroyed);
}

TEST(Event, AutoResetReleasesOneWaitAndClears)
{
    Event event(false, true);
    // An auto-reset event built set lets the first wait through and clears itself, so the second
    // wait times out.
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
    // The setter waits for started, so the clock starts before Set can happen. A finish under 4000
    // ms, well below the 5000 ms timeout, shows that the Set ended the wait.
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
