// The port panel: its port name, the control's events, the engine's handlers and a panel whose
// control could not be made.

#include <QGroupBox>
#include <functional>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "PanelFixture.h"
#include "platform/Convert.h"

namespace {

using Panel = PanelFixture;

void ExpectFreshLines(const TVPortStatus& panel)
{
    for (const QLabel* line : {panel.LabelDTR, panel.LabelRTS, panel.LabelDCD, panel.LabelRI, panel.LabelDSR,
                               panel.LabelCTS})
        EXPECT_EQ(line->text().toStdString(), "-");
    EXPECT_EQ(panel.LabelTxByte->text().toStdString(), "0");
    EXPECT_EQ(panel.LabelRxByte->text().toStdString(), "0");
    EXPECT_EQ(panel.VPortSpeed->text().toStdString(), "");
}

TEST_F(Panel, NewNameCreatesThePortAndTheSameNameDoesNothing)
{
    panel->TxBytes = 9;
    panel->plusCount = 2;
    CreateCom5At(1234);
    EXPECT_EQ(control->createdPort, 5);
    EXPECT_EQ(control->removeCalls, 1);
    EXPECT_EQ(Text(panel->VPortName), "COM5");
    EXPECT_EQ(Text(panel->VPortStatus), "Idle");
    ExpectFreshLines(*panel);
    EXPECT_EQ(panel->TxBytes, 0);
    EXPECT_EQ(panel->plusCount, 0);
    EXPECT_EQ(panel->LastDataTick, 1234u);

    panel->LabelTxByte->setText("77");
    panel->ApplyPortName();
    EXPECT_EQ(control->createCalls, 1);
    EXPECT_EQ(Text(panel->LabelTxByte), "77");
}

TEST_F(Panel, NameWithLeadingZeroIsShownWithoutItAndMadeAgainNextTime)
{
    Name("COM08");
    panel->ApplyPortName();
    EXPECT_EQ(control->createdPort, 8);
    EXPECT_EQ(Text(panel->VPortName), "COM8");
    panel->ApplyPortName();
    EXPECT_EQ(control->createCalls, 2);
}

TEST_F(Panel, NotUsedCreatesNoPortAndClearsTheLines)
{
    Name("not used");
    panel->ApplyPortName();
    EXPECT_EQ(Text(panel->VPortName), "not used");
    EXPECT_EQ(Text(panel->VPortStatus), "");
    ExpectFreshLines(*panel);
    EXPECT_EQ(control->createCalls, 0);
    EXPECT_EQ(control->removeCalls, 0);
}

TEST_F(Panel, PortThatCannotBeMadeShowsErrorAndKeepsTheRest)
{
    CreateCom5At(0);
    panel->TxBytes = 12;
    panel->LabelTxByte->setText("12");
    control->failCreate = true;
    Name("COM7");
    panel->ApplyPortName();
    EXPECT_EQ(Text(panel->VPortName), "COM7");
    EXPECT_EQ(Text(panel->VPortStatus), "Error");
    EXPECT_EQ(Text(panel->LabelTxByte), "12");
    EXPECT_EQ(panel->TxBytes, 12);
    panel->ApplyPortName();  // the shown name equals the combo text again
    EXPECT_EQ(control->createCalls, 2);
}

TEST_F(Panel, NameWithoutNumberRaisesAfterShowingIt)
{
    Name("COMx");
    EXPECT_THROW(panel->ApplyPortName(), EConvertError);
    EXPECT_EQ(Text(panel->VPortName), "COMx");
    EXPECT_EQ(control->createCalls, 0);
    EXPECT_EQ(control->removeCalls, 0);
}

TEST_F(Panel, FillsItsBoxWhenTheNameChanges)
{
    QGroupBox box("Virtual Com #2");
    box.resize(185, 201);
    ScriptedControl* hostedControl = nullptr;
    TVPortStatus hosted(&box, &log, 1, MakeScriptedControl(hostedControl));
    hosted.SetupCombo = &combo;
    Name("COM6");
    hosted.ApplyPortName();
    EXPECT_FALSE(hosted.isWindow());
    EXPECT_EQ(hosted.geometry(), box.contentsRect());
    EXPECT_FALSE(hosted.isHidden());
}

TEST_F(Panel, OpeningRequestsTheDlcAndRestartsTheCounts)
{
    CreateCom5At(0);
    panel->DSROn = 1;
    control->SetDsr(1);
    control->SetRing(1);
    control->SetDcd(1);
    panel->TxBytes = 5;
    panel->RxBytes = 6;
    OpenByApplication();
    EXPECT_EQ(control->Dsr(), 0);
    EXPECT_EQ(control->Ring(), 0);
    EXPECT_EQ(control->Dcd(), 0);
    EXPECT_EQ(panel->DSROn, 1);
    EXPECT_EQ(Text(panel->VPortStatus), "Opened");
    EXPECT_EQ(engine->Channel(1).Request, rqOpen);
    EXPECT_EQ(panel->TxBytes, 0);
    EXPECT_EQ(panel->RxBytes, 0);
    EXPECT_EQ(Text(panel->LabelRxByte), "0");
    EXPECT_EQ(panel->HeldOpen, 1);
}

TEST_F(Panel, ClosingRequestsTheCloseAlsoWhenNeverSeenOpen)
{
    CreateCom5At(0);
    Raise(veBaud, 9600);
    CloseByApplication();
    EXPECT_EQ(Text(panel->VPortStatus), "Idle");
    EXPECT_EQ(Text(panel->VPortSpeed), "");
    EXPECT_EQ(engine->Channel(1).Request, rqClose);
    EXPECT_EQ(panel->HeldOpen, 0);
}

TEST_F(Panel, LineEventsReachTheEngineTheWriterAndTheLabels)
{
    CreateCom5At(0);
    Raise(veDtr, 1);
    EXPECT_EQ(engine->Channel(1).MyModemStatus, 0x04u);
    EXPECT_EQ(Text(panel->LabelDTR), "On");
    Raise(veRts, 1);
    EXPECT_EQ(engine->Channel(1).MyModemStatus, 0x0Cu);
    EXPECT_EQ(panel->Filler->RtsOn, 1);
    EXPECT_EQ(Text(panel->LabelRTS), "On");
    Raise(veDtr, 0);
    Raise(veRts, 0);
    EXPECT_EQ(engine->Channel(1).MyModemStatus, 0x04u) << "DTR drops once the closing has drained";
    EXPECT_EQ(Text(panel->LabelDTR), "Off");
    EXPECT_EQ(Text(panel->LabelRTS), "Off");
    EXPECT_EQ(panel->Filler->RtsOn, 0);
    CloseByApplication();
    EXPECT_EQ(engine->Channel(1).MyModemStatus, 0u);

    Raise(veBaud, 115200);
    EXPECT_EQ(Text(panel->VPortSpeed), "115200");
    Raise(veRtsControl, 2);
    EXPECT_EQ(panel->Filler->DeliverAlways, 0);
    Raise(veRtsControl, 1);
    EXPECT_EQ(panel->Filler->DeliverAlways, 1);
    Raise(99, 1);
    EXPECT_EQ(engine->Channel(1).MyModemStatus, 0u);
}

TEST_F(Panel, DataWaitsWhileTheDlcIsDownAndGoesWhenItComesUp)
{
    CreateCom5At(0);
    OpenByApplication();
    Writes("hello");
    EXPECT_EQ(control->readCalls, 0);
    EXPECT_EQ(control->InQUsedBytes(), 5);

    control->ApplicationWrites(" world");
    Establish();
    panel->OnMuxLink(1);
    EXPECT_TRUE(log.Has("Virtual0 Rx Bytes 11 VSPortAx->InQUsedBytes"));
    EXPECT_EQ(sends.AllData(), "hello world");
    EXPECT_EQ(panel->TxBytes, 11);
    EXPECT_EQ(control->InQUsedBytes(), 0);
}

TEST_F(Panel, ForwardingEndsWhenAPassTakesNothing)
{
    CreateCom5At(0);
    OpenByApplication();
    Establish();
    control->readsTakeNothing = true;
    Writes("stuck");
    EXPECT_EQ(control->readCalls, 1);
    control->readsTakeNothing = false;
    control->failReads = true;
    panel->OnMuxLink(1);
    EXPECT_EQ(control->readCalls, 2);
    control->failReads = false;
    control->portOpened = 0;  // closed, not yet reported
    panel->OnMuxLink(1);
    EXPECT_EQ(control->readCalls, 2);
    EXPECT_EQ(control->InQUsedBytes(), 5);
}

TEST_F(Panel, WithoutSendFunctionTheApplicationsBytesAreDropped)
{
    CreateCom5At(0);
    OpenByApplication();
    Establish();
    panel->SetSendFunction({});
    Writes("lost");
    EXPECT_EQ(control->InQUsedBytes(), 0);
    EXPECT_TRUE(sends.Calls().empty());
    EXPECT_EQ(panel->TxBytes, 0);
}

TEST_F(Panel, LinkDownDrainsWhileTheApplicationHoldsThePort)
{
    CreateCom5At(0);
    OpenByApplication();
    control->ApplicationWrites(std::string(1000, 'x'));
    panel->OnMuxLink(0);
    EXPECT_EQ(control->InQUsedBytes(), 0);
    EXPECT_TRUE(sends.Calls().empty());

    control->ApplicationWrites("kept");
    control->portOpened = 0;
    panel->OnMuxLink(0);
    EXPECT_EQ(control->InQUsedBytes(), 4);
    control->portOpened = 1;
    control->readsTakeNothing = true;
    panel->OnMuxLink(0);  // ends although bytes wait
    EXPECT_EQ(control->InQUsedBytes(), 4);
}

TEST_F(Panel, ModuleDataAndLinesCountOnlyWhileThePortIsHeld)
{
    CreateCom5At(0);
    const std::uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(panel->OnMuxData(data, 3), 0);
    panel->OnMuxSignal(skDcd, 1);
    panel->OnMuxSignal(skDsr, 1);
    EXPECT_EQ(panel->RxBytes, 0);
    EXPECT_EQ(panel->DCDOn, 0);
    EXPECT_EQ(panel->DSROn, 0);
    EXPECT_EQ(panel->Filler->WriteIndex, 0);

    OpenByApplication();
    EXPECT_EQ(panel->OnMuxData(data, 3), 0);
    EXPECT_EQ(panel->RxBytes, 3);
    EXPECT_EQ(panel->Filler->WriteIndex, 3);

    struct LineCase {
        SignalKind kind;
        std::uint8_t on;
        std::atomic<std::int32_t> TVPortStatus::*field;
        int (ScriptedControl::*property)() const;
        int expected;
    };
    const LineCase lines[] = {
        {skDcd, 1, &TVPortStatus::DCDOn, &ScriptedControl::Dcd, 1},
        {skDsr, 1, &TVPortStatus::DSROn, &ScriptedControl::Dsr, 1},
        {skRing, 1, &TVPortStatus::RIOn, &ScriptedControl::Ring, 1},
        {skRing, 3, &TVPortStatus::RIOn, &ScriptedControl::Ring, 0},
        {skDcd, 0, &TVPortStatus::DCDOn, &ScriptedControl::Dcd, 0},
    };
    for (const LineCase& line : lines) {
        panel->OnMuxSignal(line.kind, line.on);
        EXPECT_EQ(((*panel).*line.field).load(), line.expected) << int(line.kind) << " " << int(line.on);
        EXPECT_EQ((control->*line.property)(), line.expected) << int(line.kind) << " " << int(line.on);
    }
    for (int kind : {0, 1, 6, -1})
        panel->OnMuxSignal(static_cast<SignalKind>(kind), 1);
    EXPECT_EQ(panel->DSROn, 1);
    EXPECT_EQ(panel->DCDOn, 0);
    EXPECT_EQ(panel->CTSOn, 0);
}

// The reader thread's forwarding at link-up and the main thread's for veData take turns: what
// the application wrote reaches the engine whole and in order.
TEST_F(Panel, ForwardingOnTwoThreadsKeepsTheOrder)
{
    CreateCom5At(0);
    OpenByApplication();
    Establish();
    std::string written;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        sends.slowThread = std::this_thread::get_id();  // its sends lag behind its reads
        while (!done)
            panel->OnMuxLink(1);
    });
    for (int i = 0; i < 200; ++i) {
        const std::string chunk = std::to_string(i) + ",";
        written += chunk;
        Writes(chunk);
    }
    done = true;
    reader.join();
    Writes("");
    EXPECT_EQ(sends.AllData(), written);
    EXPECT_EQ(panel->TxBytes, static_cast<int>(written.size()));
}

// --- A close drains ---

// The closing session's bytes wait for the DLC and its grant, then for its transmit ring to pass
// them; only then do DTR off and the close go to the engine.
TEST_F(Panel, AClosedSessionsBytesAreSentBeforeDtrDropsAndTheDlcCloses)
{
    CreateCom5At(0);
    OpenByApplication();
    Raise(veDtr, 1);
    control->ApplicationWrites("ATD123;\r");
    Raise(veDtr, 0);
    CloseByApplication();
    EXPECT_TRUE(panel->Draining());
    EXPECT_EQ(engine->Channel(1).Request, rqOpen);
    EXPECT_EQ(engine->Channel(1).MyModemStatus, 0x04u);

    Establish();
    panel->OnMuxLink(1);
    EXPECT_TRUE(sends.Sends().empty()) << "the grant was withdrawn at the close";
    EngineGrants();
    EXPECT_EQ(sends.AllData(), "ATD123;\r");
    EXPECT_EQ(control->InQUsedBytes(), 0);
    panel->Poll();
    EXPECT_TRUE(panel->Draining());
    EXPECT_EQ(engine->Channel(1).Request, rqOpen);

    RingSent();
    panel->Poll();
    EXPECT_FALSE(panel->Draining());
    EXPECT_EQ(engine->Channel(1).Request, rqClose);
    EXPECT_EQ(engine->Channel(1).MyModemStatus, 0u);
}

// A session that opens during the drain goes on on the same DLC: its bytes follow once the
// closed session's are queued, and the drain ends when the ring has passed them.
TEST_F(Panel, ANextSessionsBytesFollowTheClosedSessionsInTheQueue)
{
    CreateCom5At(0);
    OpenByApplication();
    Establish();
    control->ApplicationWrites("one");
    CloseByApplication();
    OpenByApplication();
    Writes("two");
    EXPECT_TRUE(sends.Sends().empty());

    EngineGrants();
    EXPECT_EQ(sends.Sends(), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(panel->Draining());
    RingSent();
    panel->Poll();
    EXPECT_FALSE(panel->Draining());
    EXPECT_EQ(engine->Channel(1).Request, rqOpen);
}

// What a closed session left in the terminal beyond the control's room comes later; the session
// is whole only then, and a next session's bytes wait for it.
TEST_F(Panel, AClosedSessionWaitsForWhatItLeftInTheTerminal)
{
    CreateCom5At(0);
    OpenByApplication();
    Establish();
    control->ApplicationWrites("first ");
    control->portOpened = 0;
    control->SessionEnds(true);
    Raise(veOpenClose);
    OpenByApplication();
    control->ApplicationWrites("next");
    EngineGrants();
    EXPECT_EQ(sends.AllData(), "first ");

    control->LeftOverComes("half ", false);
    Raise(veData);
    EXPECT_EQ(sends.AllData(), "first half ");
    control->LeftOverComes("whole", true);
    Raise(veData);
    EXPECT_EQ(sends.AllData(), "first half wholenext");
}

// Closed sessions that together exceed the DLC's ring, with the module holding the DLC back: the
// drain is held to the thresholds an application's CTS is (39300 to queue, 13100 to go on), so
// the ring never overflows, and once the module takes the bytes every one of them is queued, in
// order.
TEST_F(Panel, ClosedSessionsAreHeldToTheQueuesThresholds)
{
    panel->SetSendFunction(PortWriteFunction::Of<&CMuxProtocol::PortWrite>(engine.get()));
    CreateCom5At(0);
    Establish();
    std::string written;
    for (int session = 0; session < 40; ++session) {
        OpenByApplication();
        std::string bytes(12000, static_cast<char>('a' + session % 26));
        bytes[0] = static_cast<char>('0' + session % 10);
        control->ApplicationWrites(bytes);
        written += bytes;
        CloseByApplication();
        panel->Poll();
        EXPECT_LE(engine->QueuedBytes(1), 39300 + 4096) << session;
    }
    std::string taken;
    for (int pass = 0; pass < 1000 && taken.size() < written.size(); ++pass) {
        taken += engine->ModuleTakes(1, 10000);
        panel->Poll();
        ASSERT_LE(engine->QueuedBytes(1), 39300 + 4096) << pass;
    }
    EXPECT_EQ(taken.size(), written.size());
    EXPECT_TRUE(taken == written);
    EXPECT_FALSE(log.Has("Protocol Ignore data"));
    panel->Poll();
    EXPECT_FALSE(panel->Draining());
}

// Each session's closing wait counts from its own close: the first one's bytes go at the end of
// its wait, up to where they end in the ring; the second one's, closed 10 s later, stay 10 s
// more.
TEST_F(Panel, EachClosedSessionHasItsOwnClosingWait)
{
    panel->SetSendFunction(PortWriteFunction::Of<&CMuxProtocol::PortWrite>(engine.get()));
    CreateCom5At(1000);
    Establish();
    OpenByApplication();
    control->ApplicationWrites("ATD123;\r");
    CloseByApplication();
    EngineGrants();
    const std::uint64_t firstEnd = engine->QueuedCount(1);
    now = 11000;
    OpenByApplication();
    control->ApplicationWrites(std::string(3000, 'x'));
    CloseByApplication();
    EngineGrants();
    const std::uint64_t secondEnd = engine->QueuedCount(1);
    ASSERT_EQ(secondEnd - firstEnd, 3000u);

    now = 1000 + TVPortStatus::kClosingWaitMs;
    panel->Poll();
    EXPECT_EQ(engine->Channel(1).TxDropMark, firstEnd);
    EXPECT_TRUE(panel->Draining());
    now = 11000 + TVPortStatus::kClosingWaitMs - 1;
    panel->Poll();
    EXPECT_EQ(engine->Channel(1).TxDropMark, firstEnd);
    now = 11000 + TVPortStatus::kClosingWaitMs;
    panel->Poll();
    EXPECT_EQ(engine->Channel(1).TxDropMark, secondEnd);
    EXPECT_FALSE(panel->Draining());
    EXPECT_EQ(engine->Channel(1).Request, rqClose);
}

// The closing wait ends on the panel's clock: what is left is dropped, in the control and in the
// DLC's ring; a session that holds the port then goes on, else the DLC closes.
TEST_F(Panel, TheClosingWaitDropsWhatTheModuleHasNotTaken)
{
    for (const bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "reopened" : "closed");
        engine->Channel(1).State = csClosed;
        CreateCom5At(1000);
        OpenByApplication();
        control->ApplicationWrites("ATD123;\r");
        CloseByApplication();
        if (reopened) {
            OpenByApplication();
            Writes("AT\r");
        }
        RingHolds(5);
        now = 1000 + TVPortStatus::kClosingWaitMs - 1;
        panel->Poll();
        EXPECT_TRUE(panel->Draining());
        now = 1000 + TVPortStatus::kClosingWaitMs;
        panel->Poll();
        EXPECT_FALSE(panel->Draining());
        EXPECT_EQ(control->ClosedQUsedBytes(), 0);
        EXPECT_EQ(control->InQUsedBytes(), reopened ? 3 : 0);
        EXPECT_EQ(engine->Channel(1).TxDropMark, engine->Channel(1).TxQueued);
        EXPECT_EQ(engine->Channel(1).Request, reopened ? rqOpen : rqClose);

        Establish();
        panel->OnMuxLink(1);
        EXPECT_EQ(sends.AllData(), reopened ? "AT\r" : "");
        CloseByApplication();
        sends.Clear();
    }
}

// The link that would carry them is lost, or the port goes (renamed, or set to "not used" as an
// Apply does it): the closed session's bytes go with it, in the control and in the DLC's ring.
TEST_F(Panel, LinkDownOrRemovalDropsTheClosedSession)
{
    const std::vector<std::pair<const char*, std::function<void()>>> ends{
        {"link down", [this] { panel->OnMuxLink(0); }},
        {"port renamed", [this] {
             Name("COM6");
             panel->ReleaseRenamedPort();
             panel->ApplyPortName();
         }},
        {"port not used", [this] {
             Name("not used");
             panel->ReleaseRenamedPort();
             panel->ApplyPortName();
         }},
    };
    for (const auto& [what, end] : ends) {
        SCOPED_TRACE(what);
        CreateCom5At(0);
        Establish();
        OpenByApplication();
        Raise(veDtr, 1);
        control->ApplicationWrites("ATD123;\r");
        CloseByApplication();
        EngineGrants();
        ASSERT_EQ(sends.AllData(), "ATD123;\r");
        control->ApplicationWrites("more");
        control->SessionEnds();
        Raise(veOpenClose);
        ASSERT_TRUE(panel->Draining());
        end();
        EXPECT_FALSE(panel->Draining());
        EXPECT_EQ(control->InQUsedBytes(), 0);
        EXPECT_EQ(engine->Channel(1).TxDropMark, engine->Channel(1).TxQueued);
        EXPECT_EQ(engine->Channel(1).Request, rqClose);
        EXPECT_EQ(engine->Channel(1).MyModemStatus, 0u);
        sends.Clear();
        panel->OnMuxLink(1);
        EngineGrants();
        EXPECT_TRUE(sends.Sends().empty());
        engine->Channel(1).State = csClosed;
        panel->OnMuxLink(0);
    }
}

// A session that only sets the terminal and closes ends its drain at once: DTR off and the DLC's
// close go to the engine. The next session opens and closes at once; the link-down that follows
// is that close, which takes nothing of the next session's: its bytes wait for the DLC's next
// opening, also those of a session that still holds the port.
TEST_F(Panel, TheCloseThePanelAskedForKeepsWhatCameAfterIt)
{
    for (const bool stillHeld : {false, true}) {
        SCOPED_TRACE(stillHeld ? "held" : "closed");
        CreateCom5At(0);
        Establish();
        OpenByApplication();
        CloseByApplication();
        ASSERT_FALSE(panel->Draining());
        ASSERT_EQ(engine->Channel(1).Request, rqClose);
        engine->Channel(1).Request = rqNone;  // the engine acted on it: DISC sent
        engine->Channel(1).State = csClosing;

        OpenByApplication();
        control->ApplicationWrites("AT+R1\r");
        if (!stillHeld)
            CloseByApplication();
        engine->Channel(1).State = csClosed;
        panel->OnMuxLink(0);
        EXPECT_EQ(control->InQUsedBytes(), 6);
        EXPECT_EQ(panel->Draining(), !stillHeld);

        Establish();
        panel->OnMuxLink(1);
        EngineGrants();
        EXPECT_EQ(sends.AllData(), "AT+R1\r");
        if (stillHeld)
            CloseByApplication();
        RingSent();
        panel->Poll();
        EXPECT_FALSE(panel->Draining());
        engine->Channel(1).State = csClosed;
        panel->OnMuxLink(0);
        sends.Clear();
        Name("COM6");
        panel->ApplyPortName();
    }
}

// An open that comes before the engine acted on the panel's close withdraws it: the DLC stays and
// carries the next session at once.
TEST_F(Panel, AnOpenBeforeTheCloseWasActedOnKeepsTheDlc)
{
    CreateCom5At(0);
    Establish();
    OpenByApplication();
    CloseByApplication();
    ASSERT_EQ(engine->Channel(1).Request, rqClose);
    OpenByApplication();
    EXPECT_EQ(engine->Channel(1).Request, rqOpen);
    Writes("AT\r");
    EXPECT_EQ(sends.AllData(), "AT\r");
}

TEST(PanelWithoutControl, ShowsErrorAndIgnoresTheEngine)
{
    RecordingLog log;
    ChannelTableEngine engine(&log);
    MuxProtocol = &engine;
    SendRecorder sends;
    {
        TVPortStatus panel(nullptr, &log, 1, []() -> std::unique_ptr<IFTVirtualSerialPort> {
            throw EVirtualSerialPortError("control not available");
        });
        EXPECT_EQ(panel.VSPortAx, nullptr);
        EXPECT_EQ(panel.Filler, nullptr);
        QComboBox combo;
        combo.addItem("COM6");
        panel.SetupCombo = &combo;
        panel.Dlci = 2;
        panel.SetSendFunction(sends.Function());
        panel.ApplyPortName();
        EXPECT_EQ(panel.VPortName->text().toStdString(), "COM6");
        EXPECT_EQ(panel.VPortStatus->text().toStdString(), "Error");

        const std::uint8_t data[] = {7};
        EXPECT_EQ(panel.OnMuxData(data, 1), 0);
        panel.OnMuxSignal(skDcd, 1);
        panel.OnMuxLink(1);
        panel.OnMuxLink(0);
        panel.GrantClearToSend(1);
        panel.Poll();
        EXPECT_EQ(panel.RxBytes, 0);
        EXPECT_EQ(panel.DCDOn, 0);
    }
    MuxProtocol = nullptr;
}

}  // namespace
