// The engine with its thread held: the tests drive Tick and the transmit pass with chosen
// elapsed times. The module is a silent simulator that only records what it receives; its
// answers are handed to the engine's frame handlers directly or sent by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <numeric>
#include <thread>

#include "EngineFixture.h"
#include "mux/AtCommand.h"
#include "platform/ComName.h"
#include "platform/UniqueFd.h"
#include "tests/support/PseudoTerminal.h"

using namespace enginetest;

namespace {

// --- Start, SABM on DLCI 0, close-down, teardown ---

TEST_F(SteppedEngineTest, StartOnMissingPortFailsIntoError)
{
    // Nothing is linked under the next COM number, so Start returns 1 and leaves the engine in
    // msError with no step and no port open.
    EXPECT_EQ(engine->Start(kComNumber + 1, 115200, false), 1);
    EXPECT_EQ(engine->State.load(), msError);
    EXPECT_EQ(engine->Step.load(), stNone);
    EXPECT_EQ(ModulePort.load(), nullptr);
}

TEST_F(SteppedEngineTest, StartWhileNotIdleChangesNothing)
{
    StartPython();
    // The port is read before the second Start so the test can show that Start returned 0 without
    // opening another port or moving the machine off stWaitUa.
    SerialPort* const port = ModulePort.load();
    EXPECT_EQ(engine->Start(kComNumber, 9600, false), 0);
    EXPECT_EQ(ModulePort.load(), port);
    EXPECT_EQ(engine->State.load(), msMuxStarting);
    EXPECT_EQ(engine->Step.load(), stWaitUa);
    ExpectQuiet();
}

TEST_F(SteppedEngineTest, PythonStartSendsAtThenSabmAndNoCommand)
{
    StartPython();
    EXPECT_EQ(engine->State.load(), msMuxStarting);
    EXPECT_EQ(engine->Step.load(), stWaitUa);
    EXPECT_TRUE(log.Has("Protocol COM5 opened"));
    // Either record is accepted: the simulator may not yet have taken in the AT when the check
    // runs, and no command follows it.
    EXPECT_TRUE(sim->AtCommands().empty() || sim->AtCommands() == std::vector<std::string>{"AT"});
}

TEST_F(SteppedEngineTest, UnansweredSabmRepeatsTwiceThenTearsDown)
{
    StartPython();
    // Time-outs are strict: 1000 ms after the SABM still counts as waiting, and only the next
    // millisecond resends. Traced: the SABM is resent at 1001 and at 2002 ms, the tick reaching
    // 3002 ms returns 10, and the one reaching 3003 ms tears down and returns 100, the value
    // TearDown itself returns.
    engine->Tick(1000);  // exactly 1000 ms: still waiting
    ExpectQuiet();
    engine->Tick(1);
    ExpectWire(kSabm0);
    engine->Tick(1001);
    ExpectWire(kSabm0);
    EXPECT_EQ(engine->Tick(1000), 10);
    EXPECT_EQ(engine->Tick(1), 100);  // the third went unanswered: about 3 s after the start
    EXPECT_EQ(engine->State.load(), msError);
    EXPECT_EQ(engine->Step.load(), stNone);
    EXPECT_EQ(ModulePort.load(), nullptr);
    ExpectQuiet();
}

TEST_F(SteppedEngineTest, LastDlcClosedSendsCloseDownAndClosesOneTickLater)
{
    StartRunning();
    // With no DLC established, a running multiplexer closes itself down. The first tick sends the
    // close-down frame and stays msMuxRunning in stCloseDown, returning 1000 rather than the 10 of
    // an ordinary pass.
    EXPECT_EQ(engine->Tick(10), 1000);
    ExpectWire(kCloseDown);
    EXPECT_EQ(engine->Step.load(), stCloseDown);
    EXPECT_EQ(engine->State.load(), msMuxRunning);
    EXPECT_NE(ModulePort.load(), nullptr);

    // The port closes one tick later. Unlike a teardown, this orderly end leaves the engine in
    // msIdle, not msError.
    EXPECT_EQ(engine->Tick(10), 1000);
    EXPECT_EQ(ModulePort.load(), nullptr);
    EXPECT_EQ(engine->State.load(), msIdle);
    EXPECT_EQ(engine->Step.load(), stNone);
}

TEST_F(SteppedEngineTest, TearDownTellsClosedClosingAndEstablishedDlcsButNotDlciZero)
{
    // DLCI 0's handlers get a panel too, so the test can show that a teardown reports no link
    // change to DLCI 0.
    RecordingPanel control;
    control.Attach(engine->Handlers[0]);
    StartRunning();
    engine->Place(1, csClosed);
    engine->Place(2, csClosing);
    engine->Place(3, csOpening);
    engine->Place(4, csEstablished);
    engine->Channels[1].Request.store(rqClose);
    engine->Channels[2].Request.store(rqOpen);

    EXPECT_EQ(engine->TearDown(), 100);

    // Traced per DLC. DLC 1 (closed, close asked) is told link 0 and its request is cleared. DLC 2
    // (closing, open asked) is told, closes and keeps its open request. DLC 3 (opening) is not
    // told and stays opening. DLC 4 (established) is told, closes and is left with an open
    // request, so it comes back after a restart.
    EXPECT_TRUE(control.Links().empty());
    EXPECT_EQ(panels[1].Links(), std::vector<int>{0});
    EXPECT_EQ(panels[2].Links(), std::vector<int>{0});
    EXPECT_TRUE(panels[3].Links().empty());
    EXPECT_EQ(panels[4].Links(), std::vector<int>{0});
    const ChannelState states[] = {csClosed, csClosed, csOpening, csClosed};
    const ChannelRequest requests[] = {rqNone, rqOpen, rqOpen, rqOpen};
    for (int dlci = 1; dlci <= 4; ++dlci) {
        EXPECT_EQ(engine->Channels[dlci].State.load(), states[dlci - 1]) << dlci;
        EXPECT_EQ(engine->Channels[dlci].Request.load(), requests[dlci - 1]) << dlci;
    }
    EXPECT_EQ(engine->State.load(), msError);
    EXPECT_EQ(ModulePort.load(), nullptr);
}

TEST_F(SteppedEngineTest, CloseAskedForWhileOpeningOutlivesTheTearDown)
{
    StartRunning();
    engine->Place(1, csOpening);
    // A close asked for while the DLC is still opening is neither acted on nor cleared by
    // TearDown.
    engine->Channels[1].Request.store(rqClose);
    engine->TearDown();
    EXPECT_EQ(engine->Channels[1].State.load(), csOpening);
    EXPECT_EQ(engine->Channels[1].Request.load(), rqClose);

    // msIdle is set by hand, and mark and the simulator's records are reset, so ExpectWire looks
    // only at what the second start sends.
    engine->State.store(msIdle);
    mark = 0;
    sim->ClearRecords();
    StartRunning();
    engine->Tick(10);
    ExpectWire(kDisc1);
    EXPECT_EQ(engine->Channels[1].State.load(), csClosing);
}

TEST_F(SteppedEngineTest, DlcEstablishedAtTearDownOpensAgainAfterRestart)
{
    StartWithDlc1();
    engine->TearDown();
    EXPECT_EQ(panels[1].Links(), (std::vector<int>{1, 0}));
    EXPECT_FALSE(engine->IsEstablished(1));

    engine->State.store(msIdle);  // as the main window does after msError
    mark = 0;
    sim->ClearRecords();
    StartRunning();
    // The open request that TearDown left on the established DLC makes the first tick after the
    // restart send the SABM, and the UA reports link 1 again.
    engine->Tick(10);
    ExpectWire(kSabm1);
    engine->OnUa(1);
    ExpectWire(ModemStatus1(0));
    EXPECT_EQ(panels[1].Links(), (std::vector<int>{1, 0, 1}));
}

// --- The DLC machine ---

TEST_F(SteppedEngineTest, DlcSabmRepeatsAfterMoreThan100Ms)
{
    StartRunning();
    engine->RequestOpen(1);
    // StepChannel returns 1 while the DLC still has work to do. Its time-out is strict like DLCI
    // 0's: 100 ms after the SABM it still waits, and at 101 ms it resends.
    EXPECT_EQ(engine->StepChannel(1, 10), 1);
    ExpectWire(kSabm1);
    EXPECT_EQ(engine->StepChannel(1, 100), 1);
    ExpectQuiet();
    EXPECT_EQ(engine->StepChannel(1, 1), 1);
    ExpectWire(kSabm1);
}

TEST_F(SteppedEngineTest, CloseWhileOpeningSendsDiscAndTheLateUaClosesOnce)
{
    StartRunning();
    engine->RequestOpen(1);
    engine->StepChannel(1, 10);
    ExpectWire(kSabm1);
    // A close during opening sends the DISC on the next step. The UA that follows closes the DLC
    // from csClosing and reports link 0 a single time; the step after that returns 0.
    engine->RequestClose(1);
    EXPECT_EQ(engine->StepChannel(1, 10), 1);
    ExpectWire(kDisc1);
    EXPECT_EQ(engine->Channels[1].State.load(), csClosing);

    engine->OnUa(1);
    EXPECT_EQ(engine->Channels[1].State.load(), csClosed);
    EXPECT_EQ(engine->StepChannel(1, 10), 0);
    EXPECT_EQ(panels[1].Links(), std::vector<int>{0});
}

TEST_F(SteppedEngineTest, OpenWhileClosingClosesFirstThenSendsSabm)
{
    StartWithDlc1();
    engine->RequestClose(1);
    engine->StepChannel(1, 10);
    ExpectWire(kDisc1);
    EXPECT_FALSE(engine->RequestOpen(1));  // the close was acted on
    EXPECT_EQ(engine->StepChannel(1, 10), 1);  // closes: the request keeps it active
    EXPECT_EQ(engine->Channels[1].State.load(), csClosed);
    EXPECT_EQ(panels[1].Links(), (std::vector<int>{1, 0}));
    ExpectQuiet();
    // The open request survives the close. The previous step completed the close, and this one
    // sends the SABM.
    EXPECT_EQ(engine->StepChannel(1, 10), 1);
    ExpectWire(kSabm1);
}

TEST_F(SteppedEngineTest, CloseOnClosedDlcWaitsAndOpenReplacesIt)
{
    StartRunning();
    engine->Place(2, csEstablished);  // keeps the multiplexer running
    engine->RequestClose(1);
    // A close on a DLC that is already closed is left pending: the step returns 0 and rqClose
    // stays stored.
    EXPECT_EQ(engine->StepChannel(1, 10), 0);
    EXPECT_EQ(engine->Channels[1].Request.load(), rqClose);
    EXPECT_TRUE(engine->RequestOpen(1));  // withdrawn before the step acted on it
    EXPECT_FALSE(engine->RequestOpen(1));
    EXPECT_EQ(engine->StepChannel(1, 10), 1);
    ExpectWire(kSabm1);
}

// A close that comes with DTR off tells the module DTR off before the DISC, in the same step: a
// module hangs up a call on DTR off. One with the lines unchanged sends the DISC alone.
TEST_F(SteppedEngineTest, ACloseSendsTheChangedModemStatusBeforeItsDisc)
{
    StartWithDlc1();
    engine->RequestClose(1);
    engine->Tick(10);
    ExpectWire(kDisc1);
    engine->OnUa(1);

    EstablishDlc1();
    // The other tests show DTR alone as 0x04 and RTS alone as 0x08, so both lines on give 0x0C.
    // Clearing DTR leaves 0x08, which goes out before the DISC in the same tick.
    engine->SetDtr(1, true);
    engine->SetRts(1, true);
    EXPECT_TRUE(engine->TransmitPass());
    ExpectWire(ModemStatus1(0x0C));
    engine->SetDtr(1, false);
    engine->RequestClose(1);
    engine->Tick(10);
    ExpectWire(Join({ModemStatus1(0x08), kDisc1}));
    EXPECT_EQ(engine->Channels[1].LastModemStatus.load(), 0x08u);
}

TEST_F(SteppedEngineTest, UaEstablishesWithFreshStatusAndEmptyRing)
{
    StartRunning();
    engine->RequestOpen(1);
    engine->SetDtr(1, true);
    engine->Tick(10);
    ExpectWire(kSabm1);
    // TxWrite is moved to 500 before the UA to show that establishing empties the ring, since Fill
    // is 0 afterwards. The DTR set while opening is sent as 0x04 right after the UA, and the
    // module's status starts again from 0x02.
    engine->Channels[1].TxWrite.store(500);
    engine->OnUa(1);
    ExpectWire(ModemStatus1(0x04));
    EXPECT_TRUE(engine->IsEstablished(1));
    EXPECT_EQ(engine->Channels[1].HisModemStatus.load(), 0x02u);
    EXPECT_EQ(engine->Fill(1), 0);
    EXPECT_TRUE(log.Has("Protocol Virtual Ch#1 established"));
    EXPECT_EQ(panels[1].Links(), std::vector<int>{1});
}

// --- Data, thresholds and the transmit pass ---

TEST_F(SteppedEngineTest, ThresholdsAreStrict)
{
    StartRunning();
    engine->Place(1, csEstablished);
    struct Case {
        int queued;
        bool queryAnswer;
    };
    // Strict threshold, traced. With 13099 bytes queued, an empty PortWrite answers true; with
    // 13100 it answers false. The one-byte write counts its own byte: 39298 + 1 = 39299 answers
    // true, and 39299 + 1 = 39300, the logged threshold, answers false.
    for (const Case c : {Case{13099, true}, Case{13100, false}}) {
        engine->Channels[1].TxWrite.store(c.queued);
        EXPECT_EQ(engine->PortWrite(1, nullptr, 0, 0), c.queryAnswer) << c.queued;
    }
    const Bytes one(1, 'x');
    for (const Case c : {Case{39298, true}, Case{39299, false}}) {
        engine->Place(1, csEstablished);
        engine->Channels[1].TxWrite.store(c.queued);
        EXPECT_EQ(engine->PortWrite(1, one.data(), 1, 0), c.queryAnswer) << c.queued + 1;
    }
    EXPECT_TRUE(log.Has("Protocol Threshold Chn 1:  39300 "));
}

TEST_F(SteppedEngineTest, NothingIsTakenForADlcThatIsNotEstablished)
{
    StartRunning();
    const Bytes data = BytesOf("hello");
    // For each of the three states every write returns false and queues nothing. The "Ignore data
    // 5" line is counted once per state, from the five-byte write.
    for (const ChannelState state : {csClosed, csOpening, csClosing}) {
        engine->Place(1, state);
        EXPECT_FALSE(engine->PortWrite(1, nullptr, 0, 0));
        EXPECT_FALSE(engine->PortWrite(1, nullptr, 0, 1));
        EXPECT_FALSE(engine->PortWrite(1, data.data(), 5, 0));
        EXPECT_EQ(engine->Fill(1), 0);
    }
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Protocol Ignore data 5 "), 3);
    ExpectQuiet();
}

TEST_F(SteppedEngineTest, BreakSendsModemStatusWithBreakAndQueuesNoData)
{
    StartWithDlc1();
    engine->SetRts(1, true);
    const Bytes data = BytesOf("abc");
    // With RTS on, the break goes out at once as a modem status of 0x08 without any TransmitPass.
    // The three bytes passed with it are not queued, and LastModemStatus records 0x08.
    EXPECT_TRUE(engine->PortWrite(1, data.data(), 3, 1));
    ExpectWire(Break1(0x08));
    EXPECT_EQ(engine->Fill(1), 0);
    EXPECT_EQ(engine->Channels[1].LastModemStatus.load(), 0x08u);
    EXPECT_TRUE(log.Has("Protocol MY RTS(1) Status Now is 1 \n"));
}

TEST_F(SteppedEngineTest, DataWaitsForTheModulesReadyToReceive)
{
    StartRunning();
    EstablishDlc1();
    const Bytes data = BytesOf("AT");
    EXPECT_TRUE(engine->PortWrite(1, data.data(), 2, 0));
    // With the module's status left at 0x02 the pass sends nothing and returns false. At 0x0D the
    // same queued bytes go out as one eight-byte frame.
    EXPECT_FALSE(engine->TransmitPass());
    ExpectQuiet();

    engine->Channels[1].HisModemStatus.store(0x0D);
    EXPECT_FALSE(engine->TransmitPass());
    ExpectWire(Bytes{0xF9, 0x07, 0xEF, 0x05, 0x41, 0x54, 0x30, 0xF9});
}

// A panel drops a closed session's bytes up to the mark taken after its last one: also while the
// module holds the DLC back, and never a byte queued after the mark, wherever the ring's indices
// stand. A mark that the ring has passed drops nothing.
TEST_F(SteppedEngineTest, ADropTakesOnlyWhatWasQueuedBeforeItsMark)
{
    StartRunning();
    EstablishDlc1();
    const Bytes closed = BytesOf("ATD123;");
    const Bytes next = BytesOf("AT");
    // Two ring positions are tried. From 0 the bytes lie in one run; from kTxRingSize - 3, the
    // seven bytes of the closed session wrap past the ring's end.
    for (const int ringIndex : {0, kTxRingSize - 3}) {
        engine->Place(1, csEstablished, 0x02, ringIndex);
        engine->PortWrite(1, closed.data(), static_cast<int>(closed.size()), 0);
        const std::uint64_t closedEnd = engine->QueuedCount(1);
        engine->PortWrite(1, next.data(), static_cast<int>(next.size()), 0);
        // The drop is only recorded here. All 9 bytes (7 + 2) stay queued until the next pass
        // removes the 7 before the mark, even though status 0x02 holds the DLC's data back.
        engine->DropQueued(1, closedEnd);
        EXPECT_FALSE(engine->SentUpTo(1, closedEnd)) << ringIndex;
        EXPECT_EQ(engine->QueuedBytes(1), 9) << ringIndex;
        EXPECT_FALSE(engine->TransmitPass());
        EXPECT_EQ(engine->QueuedBytes(1), 2) << ringIndex;
        EXPECT_TRUE(engine->SentUpTo(1, closedEnd)) << ringIndex;
        EXPECT_FALSE(engine->SentUpTo(1, engine->QueuedCount(1))) << ringIndex;
        engine->Channels[1].HisModemStatus.store(0x0D);
        EXPECT_FALSE(engine->TransmitPass());
        ExpectWire(Bytes{0xF9, 0x07, 0xEF, 0x05, 0x41, 0x54, 0x30, 0xF9});
        EXPECT_TRUE(engine->SentUpTo(1, engine->QueuedCount(1))) << ringIndex;

        // The ring has already passed this mark, so the drop takes nothing and the next "AT" is
        // sent in full.
        engine->DropQueued(1, closedEnd);
        engine->PortWrite(1, next.data(), static_cast<int>(next.size()), 0);
        EXPECT_FALSE(engine->TransmitPass());
        ExpectWire(Bytes{0xF9, 0x07, 0xEF, 0x05, 0x41, 0x54, 0x30, 0xF9});
        engine->Channels[1].HisModemStatus.store(0x02);
    }
}

// The DLC closes with bytes in its ring and opens again: the fresh ring counts them as gone, and
// a drop asked for on the earlier link takes nothing of the new one's.
TEST_F(SteppedEngineTest, ADropFromAnEarlierLinkLeavesTheFreshRing)
{
    StartWithDlc1();
    // Status 0x02 keeps the 500 bytes unsent, so they are still in the ring when the DLC closes.
    engine->Channels[1].HisModemStatus.store(0x02);
    const Bytes old(500, 'o');
    engine->PortWrite(1, old.data(), static_cast<int>(old.size()), 0);
    const std::uint64_t closedEnd = engine->QueuedCount(1);
    engine->RequestClose(1);
    engine->Tick(10);
    ExpectWire(kDisc1);
    engine->OnUa(1);
    EstablishDlc1();
    // The reopened DLC counts the old bytes as sent, so its count already stands at or past
    // closedEnd. The later drop with that mark leaves all 600 new bytes.
    EXPECT_TRUE(engine->SentUpTo(1, closedEnd));
    const Bytes data(600, 'x');
    engine->PortWrite(1, data.data(), static_cast<int>(data.size()), 0);
    engine->DropQueued(1, closedEnd);
    EXPECT_FALSE(engine->TransmitPass());
    EXPECT_EQ(engine->QueuedBytes(1), 600);
}

TEST_F(SteppedEngineTest, PassThatSendsModemStatusSendsNoData)
{
    StartWithDlc1();
    const Bytes data = BytesOf("AT");
    engine->PortWrite(1, data.data(), 2, 0);
    engine->SetDtr(1, true);
    // A pass that sends a changed modem status returns true and stops there. The queued "AT" waits
    // for the next pass, which returns false, and DLC 1 gets no ready callback in between.
    EXPECT_TRUE(engine->TransmitPass());
    ExpectWire(ModemStatus1(0x04));
    EXPECT_EQ(panels[1].Readies(), 0u);
    EXPECT_FALSE(engine->TransmitPass());
    ExpectWire(Bytes{0xF9, 0x07, 0xEF, 0x05, 0x41, 0x54, 0x30, 0xF9});
}

TEST_F(SteppedEngineTest, VisitsRunRoundFromTheCursorUntilTheFifthIdleVisit)
{
    StartRunning();
    for (int dlci = 1; dlci <= 4; ++dlci)
        engine->Place(dlci, csEstablished, 0x0D);
    std::vector<int> visits;
    struct Visit {
        std::vector<int>* visits;
        int dlci;
        void OnReady(std::uint8_t) { visits->push_back(dlci); }
    };
    // Five slots let the array be indexed by DLCI; slot 0 is left unused.
    Visit recorders[5];
    for (int dlci = 1; dlci <= 4; ++dlci) {
        recorders[dlci] = {&visits, dlci};
        engine->Handlers[dlci].OnReady = Bound<void(std::uint8_t)>::Of<&Visit::OnReady>(&recorders[dlci]);
    }
    const Bytes data(50, 'd');
    // Traced from cursor 1: DLCs 1 and 2 are idle, 3 sends its 50 bytes, and 4, 1 and 2 are idle.
    // That makes the fifth idle visit, so the pass ends with the cursor on 3. The wire gets one
    // 56-byte frame: 50 data bytes plus the 6 around them, as the 8-byte frame of "AT" shows.
    engine->PortWrite(3, data.data(), 50, 0);

    EXPECT_FALSE(engine->TransmitPass());
    EXPECT_EQ(visits, (std::vector<int>{1, 2, 3, 4, 1, 2}));
    EXPECT_EQ(TxCursor.load(), 3);
    // The frame reaches the simulator through the port on its own time, hence the wait.
    ASSERT_TRUE(WaitUntil([&] { return sim->ReceivedBytes().size() >= mark + 56; }));
    EXPECT_EQ(sim->ReceivedData(3), data);
    EXPECT_EQ(sim->ReceivedBytes().size(), mark + 56);
}

TEST_F(SteppedEngineTest, PassSendsWholeChunksUntilTheBudgetIsSpent)
{
    StartRunning();
    engine->Baud.store(115200);  // budget 140
    engine->Place(1, csEstablished, 0x0D);
    engine->Place(2, csEstablished, 0x0D);
    const Bytes data(250, 'x');
    engine->PortWrite(1, data.data(), 250, 0);
    engine->PortWrite(2, data.data(), 250, 0);
    engine->TransmitPass();
    // Each ring lost 100 of its 250 bytes, 200 in all, which is more than the budget of 140. So a
    // chunk started while budget remains goes out whole, and the pass stops with the cursor on 3.
    EXPECT_EQ(engine->Fill(1), 150);
    EXPECT_EQ(engine->Fill(2), 150);
    EXPECT_EQ(TxCursor.load(), 3);
}

TEST_F(SteppedEngineTest, DataFlowsAt4800Baud)
{
    // At 4800 baud the pass still sends the "AT" frame. DLC 1 is visited twice in the round, so it
    // gets two ready callbacks.
    StartPythonAt(4800);
    engine->OnUa(0);
    engine->Place(1, csEstablished, 0x0D);
    const Bytes data = BytesOf("AT");
    engine->PortWrite(1, data.data(), 2, 0);
    engine->TransmitPass();
    ExpectWire(Bytes{0xF9, 0x07, 0xEF, 0x05, 0x41, 0x54, 0x30, 0xF9});
    EXPECT_EQ(panels[1].Readies(), 2u);  // visits 1 (data), 2, 3, 4, 1, 2
}

TEST_F(SteppedEngineTest, RingWrapsAndChunksSpanTheWrap)
{
    StartRunning();
    // Worked wrap: the ring starts at kTxRingSize - 30, and 200 bytes move the write index to
    // kTxRingSize - 30 + 200 - kTxRingSize = 170. Two passes are run, and the simulator must get
    // every byte in order across the wrap.
    engine->Place(1, csEstablished, 0x0D, kTxRingSize - 30);
    Bytes data(200);
    std::iota(data.begin(), data.end(), 0);
    engine->PortWrite(1, data.data(), 200, 0);
    EXPECT_EQ(engine->Channels[1].TxWrite.load(), 170);
    engine->TransmitPass();
    engine->TransmitPass();
    EXPECT_TRUE(WaitUntil([&] { return sim->ReceivedData(1).size() == 200; }));
    EXPECT_EQ(sim->ReceivedData(1), data);
}

TEST_F(SteppedEngineTest, OverflowDropsWhatDoesNotFitAndKeepsTheQueue)
{
    StartRunning();
    engine->Place(1, csEstablished, 0x0D);
    // The ring holds at most kTxRingSize - 1 bytes. All kTxRingSize - 11 'a' bytes fit. Of the 20
    // 'b' bytes only 10 fit, at indices kTxRingSize - 11 to kTxRingSize - 2; the rest are dropped
    // and the 'a' bytes stay. Both writes return false.
    Bytes big(kTxRingSize - 11, 'a');
    EXPECT_FALSE(engine->PortWrite(1, big.data(), static_cast<int>(big.size()), 0));
    Bytes more(20, 'b');
    EXPECT_FALSE(engine->PortWrite(1, more.data(), 20, 0));
    EXPECT_EQ(engine->Fill(1), kTxRingSize - 1);
    EXPECT_EQ(engine->Channels[1].TxRing[0], 'a');
    EXPECT_EQ(engine->Channels[1].TxRing[kTxRingSize - 2], 'b');
}

// --- Frames from the module ---

TEST_F(SteppedEngineTest, ModemStatusReportsChangedLinesInOrder)
{
    StartWithDlc1();
    // Starting from 0x02 means each line that the 0x8D message raises counts as a change.
    engine->Channels[1].HisModemStatus.store(0x02);
    // UIH on DLCI 0: E1, length 2, DLCI 1's address, V.24 0x8D (DV, RTR, RTC, EA)
    const std::uint8_t msc[] = {0x03, 0xEF, 0x09, 0xE1, 0x05, 0x07, 0x8D};
    engine->OnUih(0, msc, sizeof msc);
    using S = RecordingPanel::Signal;
    EXPECT_EQ(panels[1].Signals(), (std::vector<S>{{skDsr, 1}, {skCts, 1}, {skDcd, 1}}));
    EXPECT_TRUE(log.Has("Protocol HisModemStatus Channel 1: 8D"));

    // The same message again raises no signal and no second log line, because only changes are
    // reported.
    engine->OnUih(0, msc, sizeof msc);
    EXPECT_EQ(panels[1].Signals().size(), 3u);
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Protocol HisModemStatus Channel 1: 8D"), 1);
}

TEST_F(SteppedEngineTest, ModemStatusBeforeTheUaIsReportedAndTheUaResetsIt)
{
    StartRunning();
    engine->RequestOpen(1);
    engine->Tick(10);
    // This message arrives while DLC 1 is still opening, and its lines are reported anyway. The UA
    // that follows sets the module's status back to 0x02.
    const std::uint8_t msc[] = {0x03, 0xEF, 0x09, 0xE3, 0x05, 0x07, 0x48};
    engine->OnUih(0, msc, sizeof msc);
    using S = RecordingPanel::Signal;
    EXPECT_EQ(panels[1].Signals(), (std::vector<S>{{skCts, 1}, {skRing, 1}}));
    engine->OnUa(1);
    EXPECT_EQ(engine->Channels[1].HisModemStatus.load(), 0x02u);
}

TEST_F(SteppedEngineTest, FramesForUnknownDlcisAndShortMessagesChangeNothing)
{
    StartWithDlc1();
    const std::uint32_t his = engine->Channels[1].HisModemStatus.load();
    // DLCI 5 was never opened, so its UA is ignored. msc7 differs from msc only in the byte after
    // 0x05, and shortMsc is cut short. Neither touches DLC 1's status or panel, and nothing is
    // sent.
    engine->OnUa(5);
    const std::uint8_t msc7[] = {0x03, 0xEF, 0x09, 0xE1, 0x05, 0x1F, 0x8D};
    engine->OnUih(0, msc7, sizeof msc7);
    const std::uint8_t shortMsc[] = {0x03, 0xEF, 0x05, 0xE1, 0x01};
    engine->OnUih(0, shortMsc, sizeof shortMsc);
    EXPECT_EQ(engine->Channels[1].HisModemStatus.load(), his);
    EXPECT_TRUE(panels[1].Signals().empty());
    EXPECT_TRUE(engine->IsEstablished(1));
    ExpectQuiet();
}

TEST_F(SteppedEngineTest, TestCommandIsEchoedAsResponseAndResponseIsNot)
{
    StartRunning();
    const std::uint8_t command[] = {0x03, 0xEF, 0x0B, 0x23, 0x05, 'a', 'b', 0xF9};
    // The command's payload comes back unchanged, with its first byte 0x23 turned into 0x21. A
    // message that already starts with 0x21 gets no answer.
    engine->OnUih(0, command, sizeof command);
    const std::uint8_t echoed[] = {0x21, 0x05, 'a', 'b', 0xF9};
    ExpectWire(modulesim::BuildFrame(0x01, 0xEF, echoed));
    const std::uint8_t response[] = {0x03, 0xEF, 0x07, 0x21, 0x01, 'z'};
    engine->OnUih(0, response, sizeof response);
    ExpectQuiet();
}

TEST_F(SteppedEngineTest, DataGoesToTheEstablishedDlcOnly)
{
    StartWithDlc1();
    const std::uint8_t data1[] = {0x07, 0xEF, 0x07, 'o', 'k', '!'};
    const std::uint8_t data2[] = {0x0B, 0xEF, 0x03, 'n'};
    // DLC 2 is not established, so its byte reaches no panel.
    engine->OnUih(1, data1, sizeof data1);
    engine->OnUih(2, data2, sizeof data2);
    EXPECT_EQ(panels[1].Received(), BytesOf("ok!"));
    EXPECT_TRUE(panels[2].Received().empty());
}

// --- Keep-alive ---

TEST_F(SteppedEngineTest, SilentModuleGetsTwoTestCommandsThenTearDown)
{
    StartWithDlc1();  // its tick began the silence with 10 ms
    // The 10 ms from the start plus 29990 make exactly 30000 ms of silence, which is still quiet.
    // One more millisecond sends the first test command.
    EXPECT_EQ(engine->Tick(29990), 10);
    ExpectQuiet();
    engine->Tick(1);
    ExpectWire(kTestCommand);
    EXPECT_EQ(engine->TestMisses.load(), 1);
    // After one more unanswered second a second test command follows. After a further 1001 ms the
    // tick tears down with 100, and DLC 1 is told link 0.
    engine->Tick(1000);
    ExpectQuiet();
    engine->Tick(1);
    ExpectWire(kTestCommand);
    EXPECT_EQ(engine->TestMisses.load(), 3);
    engine->Tick(1000);
    EXPECT_EQ(engine->Tick(1), 100);
    EXPECT_EQ(engine->State.load(), msError);
    EXPECT_EQ(panels[1].Links(), (std::vector<int>{1, 0}));
}

TEST_F(SteppedEngineTest, AnyUihFromTheModuleStartsTheSilenceAfresh)
{
    StartWithDlc1();
    engine->Tick(30001);
    ExpectWire(kTestCommand);
    const std::uint8_t response[] = {0x03, 0xEF, 0x1D, 0x21, 0x19, 'K', 'I', 'V', 'A', 'R', 'V', 'E', 'R', 'S', 'I', 'O', 'N'};
    // Any UIH counts as a sign of life, here a test response. TestMisses returns to 0 and the
    // 30000 ms are counted again from this frame.
    engine->OnUih(0, response, sizeof response);
    EXPECT_EQ(engine->TestMisses.load(), 0);
    engine->Tick(30000);
    ExpectQuiet();
    engine->Tick(1);
    ExpectWire(kTestCommand);
}

TEST_F(SteppedEngineTest, UaOnDlciZeroWhileRunningResetsTheCounters)
{
    StartWithDlc1();
    engine->Tick(30001);
    ExpectWire(kTestCommand);
    // A UA on DLCI 0 while running keeps the state and step and clears the count of missed tests.
    engine->OnUa(0);
    EXPECT_EQ(engine->State.load(), msMuxRunning);
    EXPECT_EQ(engine->Step.load(), stRunning);
    EXPECT_EQ(engine->TestMisses.load(), 0);
}

TEST_F(SteppedEngineTest, PowerSavingEnterSendsItsMessage)
{
    engine->SetPowerSaving(true);  // no port: nothing at all
    EXPECT_FALSE(log.Has("Protocol Power saving enter"));
    StartRunning();
    // With a port, the message goes out at once and the log line is written.
    engine->SetPowerSaving(true);
    ExpectWire(kPowerSavingEnter);
    EXPECT_TRUE(log.Has("Protocol Power saving enter"));
}

TEST_F(SteppedEngineTest, PowerSavingExitWithoutAPortDoesNothing)
{
    const auto before = std::chrono::steady_clock::now();
    // The one-second bound fails the test if exit waits even though no port exists.
    engine->SetPowerSaving(false);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
    EXPECT_FALSE(log.Has("Protocol Power saving exit"));
}

// --- The AT start-up dialogue ---

TEST_F(AtDialogueTest, FiveCommandsInOrderThenSabmWithTheModel)
{
    // Each Answer names the step it expects, the echo and the reply. Each accepted reply sends the
    // next command at once.
    StartAt();
    Answer(stAtIdentify, "ATI3E1V1\r", "\r\nOK\r\n");
    ExpectWire("AT&D2&K3&S0I4\r");
    // The model is the line after the echo, so MODEL-X is taken here.
    Answer(stAtConfigure, "AT&D2&K3&S0I4\r", "\r\nMODEL-X\r\n\r\nOK\r\n");
    EXPECT_EQ(engine->ModelTextCopy(), "MODEL-X");
    ExpectWire("AT+IPR=115200\r");
    Answer(stAtBaud, "AT+IPR=115200\r", "\r\nOK\r\n");
    ExpectWire("AT#SELINT=2\r");
    Answer(stAtSelInt, "AT#SELINT=2\r", "\r\nERROR\r\n");  // accepted here
    ExpectWire("AT+CMUX=0\r");
    Answer(stAtCmux, "AT+CMUX=0\r", "\r\nOK\r\n");
    // After the CMUX OK, the SABM on DLCI 0 goes out and the machine waits for its UA.
    ExpectWire(kSabm0);
    EXPECT_EQ(engine->State.load(), msMuxStarting);
    EXPECT_EQ(engine->Step.load(), stWaitUa);
}

TEST_F(AtDialogueTest, ModelNeedsTheEcho)
{
    StartAt();
    // Without the echo no model line is found, yet the OK still moves the dialogue on.
    Answer(stAtIdentify, "", "OK\r\n");
    Answer(stAtConfigure, "", "\r\nMODEL-X\r\n\r\nOK\r\n");
    EXPECT_EQ(engine->ModelTextCopy(), "");
    EXPECT_EQ(engine->Step.load(), stAtBaud);
}

TEST_F(AtDialogueTest, ErrorTearsDownAndOkBeatsError)
{
    StartAt();
    // A reply holding OK moves on even with ERROR in it, while ERROR alone tears down.
    Answer(stAtIdentify, "", "ERROR\r\nOK\r\n");
    EXPECT_EQ(engine->Step.load(), stAtConfigure);
    Answer(stAtConfigure, "", "ERROR\r\n");
    EXPECT_EQ(engine->State.load(), msError);
    EXPECT_EQ(ModulePort.load(), nullptr);
}

TEST_F(AtDialogueTest, SilenceResendsFourTimesThenThreeCloseDownsThenTearsDown)
{
    StartAt();
    // Traced: the first command is followed by three resends, each after 1001 ms. The fourth
    // silence starts a countdown that sends kCloseDown on passes 1, 3 and 5 and nothing on passes
    // 2 and 4; the pass after tears down with 100.
    for (int resend = 0; resend < 3; ++resend) {
        engine->Tick(1000);  // exactly the time-out: still waiting
        ExpectQuiet();
        engine->Tick(1);
        ExpectWire("ATI3E1V1\r");
    }
    engine->Tick(1000);
    ExpectQuiet();
    for (int pass = 1; pass <= 5; ++pass) {
        // The first pass is the one that finds the last try timed out.
        EXPECT_EQ(engine->Tick(pass == 1 ? 1 : 10), 10);
        if (pass % 2 == 1)
            ExpectWire(kCloseDown);
        else
            ExpectQuiet();
    }
    EXPECT_EQ(engine->Tick(10), 100);
    EXPECT_EQ(engine->State.load(), msError);
}

TEST_F(AtDialogueTest, OkDuringTheCountdownContinuesTheDialogue)
{
    StartAt();
    for (int resend = 0; resend < 3; ++resend) {
        engine->Tick(1001);
        ExpectWire("ATI3E1V1\r");
    }
    engine->Tick(1001);
    ExpectWire(kCloseDown);
    // Every pass counts down whatever time it is given, so the answer must be in the port's
    // ring before the next one.
    const std::size_t handedOn = engine->line->handedOn;
    sim->SendText("OK\r\n");
    // "OK\r\n" is four bytes, so handedOn must grow by four before the tick that reads them.
    ASSERT_TRUE(WaitUntil([&] { return engine->line->handedOn >= handedOn + 4; }));
    engine->Tick(10);
    EXPECT_EQ(engine->Step.load(), stAtConfigure);
    ExpectWire("AT&D2&K3&S0I4\r");
}

// --- A module that reads nothing ---

// The module is a pseudo-terminal whose master nobody reads: once its buffer is full, every
// write to it waits.
class StalledModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // If the pseudo-terminal could not be opened, the test stops here.
        ASSERT_TRUE(module.master.IsOpen());
        // The COM name is linked to the slave so that Start opens the pseudo-terminal as the
        // module's port.
        prefix.Link(com::Name(kComNumber), module.slave);
        engine = std::make_unique<SteppedEngine>(&log);
    }

    TempPrefix prefix;
    RecordingLog log{0};
    const support::PseudoTerminal module;
    // engine is declared last, so it is destroyed first, while the pseudo-terminal and the link
    // still exist.
    std::unique_ptr<SteppedEngine> engine;
};

TEST_F(StalledModuleTest, TearDownEndsAWriteOfAnotherThreadThatTheModuleHoldsUp)
{
    ASSERT_EQ(engine->Start(kComNumber, 115200, true), 0);
    engine->OnUa(0);
    engine->Place(1, csEstablished);
    // Breaks go out from the calling thread, as the main thread sends them, until the module's
    // full buffer holds one up.
    std::thread sender([&] {
        // The loop ends only when PortWrite returns false, which happens once the teardown has
        // taken DLC 1 out of the established state.
        while (engine->PortWrite(1, nullptr, 0, 1)) {
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return support::PollTimeoutOf(engine->line->writer).has_value(); }));

    // The teardown runs on a third thread so that the test can bound how long it takes.
    std::future<int> tornDown = std::async(std::launch::async, [&] { return engine->TearDown(); });
    if (tornDown.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        ADD_FAILURE() << "the teardown waits for the held-up write";
        // The future from std::async waits for its task when destroyed, and the sender cannot be
        // joined, so leaving normally would hang; _Exit ends the process at once.
        std::_Exit(1);  // nothing can end the two threads now
    }
    EXPECT_EQ(tornDown.get(), 100);
    sender.join();
    EXPECT_EQ(ModulePort.load(), nullptr);
    EXPECT_EQ(engine->State.load(), msError);
}

// --- The AT command itself ---

TEST(AtCommandTest, ReplyLineTakesTheLineAfterTheEcho)
{
    struct Case {
        const char* reply;
        const char* line;
    };
    const Case cases[] = {
        {"AT&D2&K3&S0I4\r\r\nMODEL-X\r\n\r\nOK\r\n", "MODEL-X"},
        {"\r\nMODEL-X\r\n\r\nOK\r\n", ""},    // no echo
        {"AT&D2&K3&S0I4\r\r", ""},            // ends at the answer's start
        {"AT&D2&K3&S0I4\r\r\nMODEL", ""},     // no CR after the line
    };
    for (const Case& c : cases) {
        // Value-initialized, so Command and Reply start zeroed.
        CAtCommand command{};
        std::snprintf(command.Command, sizeof command.Command, "%s", "AT&D2&K3&S0I4\r");
        command.ReplyLength = static_cast<int>(std::strlen(c.reply));
        // The copy includes the terminating NUL, while ReplyLength counts only the characters
        // before it.
        std::memcpy(command.Reply, c.reply, std::strlen(c.reply) + 1);
        char line[128];
        command.ReplyLine(line, 127);
        EXPECT_STREQ(line, c.line) << c.reply;
    }
}

// Stands for a main thread that writes no log line for now: a line of any other thread waits
// until the test lets the lines go.
class BusyMainThread : public LogTarget {
public:
    int DebugLevel() const override { return 2; }
    void HandOver(std::unique_ptr<std::uint8_t[]> /*line*/, std::size_t /*length*/) override
    {
        // Lines from the thread that built the target pass at once. A line from any other thread
        // blocks until LetGo.
        if (std::this_thread::get_id() == main_)
            return;
        MutexLock lock(mutex_);
        // waiting_ counts the threads blocked here, which the test polls to know that the first
        // writer is held.
        ++waiting_;
        // The predicate is checked under the mutex, so a wake-up before LetGo blocks again.
        free_.Wait(mutex_, [this]() REQUIRES(mutex_) { return letGo_; });
        --waiting_;
    }

    void LetGo()
    {
        {
            MutexLock lock(mutex_);
            // The flag is set under the lock before the notify, so each woken waiter finds it
            // true.
            letGo_ = true;
        }
        free_.NotifyAll();
    }
    int Waiting() const
    {
        MutexLock lock(mutex_);
        return waiting_;
    }

private:
    const std::thread::id main_ = std::this_thread::get_id();
    mutable Mutex mutex_;
    CondVar free_;
    int waiting_ GUARDED_BY(mutex_) = 0;
    bool letGo_ GUARDED_BY(mutex_) = false;
};

// Makes the protected SendTest callable from the test threads.
class FrameWriter : public SteppedEngine {
public:
    using SteppedEngine::SteppedEngine;
    using CMuxProtocol::SendTest;
};

// The main thread takes the write lock for frames of its own: a thread that writes a frame must
// not wait for the main thread while it holds that lock, only once it has let go.
TEST(EngineLogTest, AFrameWriterWaitsForTheMainThreadOnlyOnceTheWriteLockIsFree)
{
    TempPrefix prefix;
    modulesim::Options options;
    options.prefix = prefix.Root();
    options.com = kComNumber;
    modulesim::ModuleSimulator sim(options);
    sim.Start();
    sim.SetSilent(true);
    BusyMainThread target;
    FrameWriter engine(&target);
    ASSERT_EQ(engine.Start(kComNumber, 115200, true), 0);
    const Bytes started = Join({BytesOf("AT\r"), kSabm0});
    ASSERT_TRUE(WaitUntil([&] { return sim.ReceivedBytes() == started; }));

    // The first writer sends a test frame and then blocks in the target's HandOver on its log
    // line.
    std::thread first([&] { engine.SendTest(); });
    ASSERT_TRUE(WaitUntil([&] { return target.Waiting() == 1; }));
    // Standing for the main thread's frame; it must find the write lock free.
    std::thread second([&] { engine.SendTest(); });
    const Bytes both = Join({started, kTestCommand, kTestCommand});
    // Both frames arrive only if the first writer released the write lock before blocking on its
    // log line.
    const bool written = WaitUntil([&] { return sim.ReceivedBytes() == both; });
    // LetGo comes before the joins and before the check, so both threads end whatever the result.
    target.LetGo();
    first.join();
    second.join();
    EXPECT_TRUE(written) << "a frame writer waited for the main thread with the write lock held";
}

}  // namespace
