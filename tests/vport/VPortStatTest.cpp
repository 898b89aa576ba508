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

// The closing session's bytes wait for the DLC, then for its transmit ring to empty; only then
// do DTR off and the close go to the engine.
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
    const std::uint8_t queued[] = {'q'};
    engine->Channel(1).Tx().Put(queued, 1);
    panel->OnMuxLink(1);
    EXPECT_EQ(sends.AllData(), "ATD123;\r");
    EXPECT_EQ(control->InQUsedBytes(), 0);
    panel->Poll();
    EXPECT_TRUE(panel->Draining());
    EXPECT_EQ(engine->Channel(1).Request, rqOpen);

    engine->Channel(1).TxRead = engine->Channel(1).TxWrite.load();
    panel->Poll();
    EXPECT_FALSE(panel->Draining());
    EXPECT_EQ(engine->Channel(1).Request, rqClose);
    EXPECT_EQ(engine->Channel(1).MyModemStatus, 0u);
}

// A session that opens during the drain goes on on the same DLC; its bytes wait until the closed
// session's have gone.
TEST_F(Panel, ANextSessionsBytesWaitForTheDrain)
{
    CreateCom5At(0);
    OpenByApplication();
    Establish();
    const std::uint8_t queued[] = {'q'};
    engine->Channel(1).Tx().Put(queued, 1);
    control->ApplicationWrites("one");
    CloseByApplication();
    OpenByApplication();
    Writes("two");
    EXPECT_EQ(sends.Sends(), std::vector<std::string>{"one"});

    engine->Channel(1).TxRead = engine->Channel(1).TxWrite.load();
    panel->Poll();
    EXPECT_FALSE(panel->Draining());
    EXPECT_EQ(sends.Sends(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(engine->Channel(1).Request, rqOpen);
}

// The closing wait ends on the panel's clock: what is left is dropped, in the control and in the
// DLC's ring; a session that holds the port then goes on, else the DLC closes.
TEST_F(Panel, TheClosingWaitDropsWhatTheModuleHasNotTaken)
{
    for (const bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "reopened" : "closed");
        engine->Channel(1).State = csClosed;
        engine->Channel(1).TxDropMark = kNoTxDrop;
        CreateCom5At(1000);
        OpenByApplication();
        control->ApplicationWrites("ATD123;\r");
        CloseByApplication();
        if (reopened) {
            OpenByApplication();
            Writes("AT\r");
        }
        now = 1000 + TVPortStatus::kClosingWaitMs - 1;
        panel->Poll();
        EXPECT_TRUE(panel->Draining());
        now = 1000 + TVPortStatus::kClosingWaitMs;
        panel->Poll();
        EXPECT_FALSE(panel->Draining());
        EXPECT_EQ(control->ClosedQUsedBytes(), 0);
        EXPECT_EQ(control->InQUsedBytes(), reopened ? 3 : 0);
        EXPECT_NE(engine->Channel(1).TxDropMark, kNoTxDrop);
        EXPECT_EQ(engine->Channel(1).Request, reopened ? rqOpen : rqClose);

        Establish();
        panel->OnMuxLink(1);
        EXPECT_EQ(sends.AllData(), reopened ? "AT\r" : "");
        CloseByApplication();
        sends.Clear();
    }
}

// The link that would carry them goes down, or the port goes: the closed session's bytes go with it.
TEST_F(Panel, LinkDownOrRemovalDropsTheClosedSession)
{
    const std::vector<std::pair<const char*, std::function<void()>>> ends{
        {"link down", [this] { panel->OnMuxLink(0); }},
        {"port renamed", [this] {
             Name("COM6");
             panel->ApplyPortName();
         }},
    };
    for (const auto& [what, end] : ends) {
        SCOPED_TRACE(what);
        CreateCom5At(0);
        OpenByApplication();
        Raise(veDtr, 1);
        control->ApplicationWrites("ATD123;\r");
        CloseByApplication();
        ASSERT_TRUE(panel->Draining());
        end();
        EXPECT_FALSE(panel->Draining());
        EXPECT_EQ(control->InQUsedBytes(), 0);
        EXPECT_EQ(engine->Channel(1).Request, rqClose);
        EXPECT_EQ(engine->Channel(1).MyModemStatus, 0u);
        Establish();
        panel->OnMuxLink(1);
        EXPECT_TRUE(sends.Sends().empty());
        engine->Channel(1).State = csClosed;
    }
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
