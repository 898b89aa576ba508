// The writer thread: when it delivers, in what pieces, and what it does with a full ring and a
// failing control.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ScriptedControl.h"
#include "VPortTestSupport.h"
#include "tests/support/Wait.h"
#include "vport/VPortFiller.h"

namespace {

using namespace std::chrono_literals;
using support::WaitUntil;

// Each byte is (first+i)*7 plus (first+i)/256, kept to its low eight bits, so a run longer than
// 256 bytes does not repeat. For example, i=0 gives 0, while i=256 gives 1792+1, which is 1.
std::vector<std::uint8_t> Bytes(int count, int first = 0)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((first + i) * 7 + (first + i) / 256);
    return bytes;
}

class Filler : public ::testing::Test {
protected:
    // The ring's indices start at `start`, so that a test can reach its end quickly.
    void Start(int start = 0)
    {
        // The control has to be in place before Resume, because the writer thread reads its port
        // state and writes through it.
        filler.VSPortAx = &control;
        filler.WriteIndex = start;
        filler.ReadIndex = start;
        filler.Resume();
    }
    // Terminate alone may not be seen by a writer that is waiting, so Wake rouses it before
    // WaitFor waits for it to end.
    void TearDown() override
    {
        filler.Terminate();
        filler.Wake();
        filler.WaitFor();
    }
    void Send(const std::vector<std::uint8_t>& bytes)
    {
        // SendData answers the whole length even when the ring keeps only part of it, as
        // FullRingDropsWhatDoesNotFit relies on.
        EXPECT_EQ(filler.SendData(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    }
    bool DeliveredCountReaches(std::size_t count)
    {
        return WaitUntil([&] { return control.Delivered().size() >= count; });
    }
    int Waiting() const
    {
        // Adding kRingSize keeps the difference non-negative once WriteIndex has wrapped. For
        // example, with ReadIndex at kRingSize-6 and WriteIndex at 14, the result is 20.
        return (filler.WriteIndex - filler.ReadIndex + VPortFiller::kRingSize) % VPortFiller::kRingSize;
    }

    RecordingLog log;
    ScriptedControl control;
    // The 0 passed here is the number the filler puts in its log lines, such as "Filler 0
    // SendData".
    VPortFiller filler{nullptr, &log, 0};
};

TEST_F(Filler, RtsOffHoldsTheDataAndRaisingItDelivers)
{
    control.portOpened = 1;
    Start();
    const auto data = Bytes(500);
    Send(data);
    std::this_thread::sleep_for(50ms);  // nothing to wait for: with RTS off the writer looks no further
    EXPECT_TRUE(control.Delivered().empty());
    EXPECT_EQ(Waiting(), 500);

    filler.RtsOn = 1;
    filler.Wake();
    ASSERT_TRUE(DeliveredCountReaches(500));
    EXPECT_EQ(control.Delivered(), data);
    // A single attempt shows that all 500 bytes went out in one piece once RTS rose.
    EXPECT_EQ(control.WriteAttempts().size(), 1u);
}

TEST_F(Filler, DeliverAlwaysFlowsWithoutRtsFromTheNextWakeUp)
{
    control.portOpened = 1;
    Start();
    filler.DeliverAlways = 1;
    const auto data = Bytes(10);
    Send(data);
    ASSERT_TRUE(DeliveredCountReaches(10));
    EXPECT_EQ(control.Delivered(), data);
}

TEST_F(Filler, NothingIsDeliveredOrLostWhileThePortIsClosed)
{
    filler.RtsOn = 1;
    Start();
    const auto data = Bytes(300);
    Send(data);
    // The control counts each read of portOpened, so a nonzero count shows the writer looked and
    // then stopped.
    ASSERT_TRUE(WaitUntil([&] { return control.portOpenedReads > 0; }));  // it found the port closed
    EXPECT_EQ(control.WriteAttempts().size(), 0u);
    EXPECT_EQ(Waiting(), 300);

    control.portOpened = 1;
    filler.Wake();
    ASSERT_TRUE(DeliveredCountReaches(300));
    EXPECT_EQ(control.Delivered(), data);
}

// A piece stops at the ring's end; the rest at its start follows without a further wake-up.
TEST_F(Filler, DataAcrossTheRingsEndArrivesWholeAndInOrder)
{
    control.portOpened = 1;
    filler.RtsOn = 1;
    // Six bytes remain before the end, so 20 bytes go out as a piece of 6 and a piece of 14, and
    // ReadIndex wraps to 14.
    Start(VPortFiller::kRingSize - 6);
    const auto data = Bytes(20);
    Send(data);
    ASSERT_TRUE(DeliveredCountReaches(20));
    EXPECT_EQ(control.Delivered(), data);
    EXPECT_EQ(control.WriteAttempts().size(), 2u);
    EXPECT_TRUE(WaitUntil([&] { return filler.ReadIndex == 14; }));  // stored after the write returns
}

TEST_F(Filler, FullRingDropsWhatDoesNotFit)
{
    control.portOpened = 1;
    Start();
    const auto first = Bytes(VPortFiller::kRingSize - 10);
    Send(first);
    const auto second = Bytes(15, 1000);
    Send(second);  // 9 of them fit
    // The ring holds at most kRingSize-1 bytes: kRingSize-10 from the first send plus 9 from the
    // second.
    EXPECT_EQ(Waiting(), VPortFiller::kRingSize - 1);
    Send(Bytes(5, 2000));  // dropped whole
    EXPECT_EQ(Waiting(), VPortFiller::kRingSize - 1);

    filler.RtsOn = 1;
    filler.Wake();
    ASSERT_TRUE(DeliveredCountReaches(VPortFiller::kRingSize - 1));
    std::vector<std::uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.begin() + 9);
    EXPECT_EQ(control.Delivered(), expected);
}

TEST_F(Filler, FailedWriteIsTriedAgainAfter100Ms)
{
    control.portOpened = 1;
    // The first two writes fail, so delivery takes three attempts. Each gap must be at least 95
    // ms, which leaves room under the 100 ms retry for timer jitter.
    control.writeFailures = 2;
    filler.RtsOn = 1;
    Start();
    const auto data = Bytes(64);
    Send(data);
    ASSERT_TRUE(DeliveredCountReaches(64));
    EXPECT_EQ(control.Delivered(), data);
    const auto attempts = control.WriteAttempts();
    ASSERT_EQ(attempts.size(), 3u);
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        const auto gap = attempts[i] - attempts[i - 1];
        EXPECT_GE(gap, 95ms);
        EXPECT_LT(gap, 2s);
    }
}

TEST_F(Filler, LogsWhatItTakesAndWhatItDelivers)
{
    // Level 1 enables the SendData and Execute lines checked at the end.
    log.level = 1;
    control.portOpened = 1;
    filler.RtsOn = 1;
    Start();
    Send(Bytes(3));
    ASSERT_TRUE(DeliveredCountReaches(3));
    EXPECT_TRUE(log.Has("Filler 0 SendData 3 "));
    EXPECT_TRUE(log.Has("Filler 0 Execute 3 "));  // written before the piece goes out
}

}  // namespace
