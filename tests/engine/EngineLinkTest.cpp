// The engine with its thread running, against the simulated module on a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "EngineFixture.h"
#include "tests/support/CapturedStderr.h"

using namespace enginetest;
using serialtest::LineCall;

namespace {

Bytes Pattern(std::size_t size, std::size_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251 + seed * 17) & 0xFF);
    return bytes;
}

bool StartsWith(const Bytes& all, const Bytes& prefix)
{
    return all.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), all.begin());
}

// A running engine whose module ports record their line calls in `line` and refuse what it says.
class RecordingEngine : public CMuxProtocol {
public:
    RecordingEngine(LogTarget* form, std::shared_ptr<serialtest::LineRecord> record)
        : CMuxProtocol(form, EngineThread::Hold), line(std::move(record))
    {
        Resume();
    }
    // The engine thread closes the port as it ends: no thread is left in the engine once the
    // object is no longer a RecordingEngine.
    ~RecordingEngine() override
    {
        Terminate();
        Wake();
        WaitFor();
    }

    const std::shared_ptr<serialtest::LineRecord> line;

protected:
    std::unique_ptr<SerialDevice> MakeSerialDevice() override
    {
        return std::make_unique<serialtest::RecordingDevice>(line);
    }
};

class EngineLinkTest : public ::testing::Test {
protected:
    void StartSimulator(modulesim::PythonStart python = modulesim::PythonStart::Off)
    {
        StartSimulator(python, std::make_unique<CMuxProtocol>(&log));
    }
    void StartSimulator(modulesim::PythonStart python, std::unique_ptr<CMuxProtocol> withEngine)
    {
        modulesim::Options options;
        options.prefix = prefix.Root();
        options.com = kComNumber;
        options.python = python;
        sim = std::make_unique<modulesim::ModuleSimulator>(options);
        sim->Start();
        engine = std::move(withEngine);
        for (int dlci = 1; dlci <= 4; ++dlci)
            panels[dlci].Attach(engine->Handlers[dlci]);
    }
    void TearDown() override
    {
        engine.reset();
        if (sim)
            sim->Stop();
    }

    // Opens the DLCs and waits until the module lets data flow on each.
    void OpenDlcs(std::initializer_list<int> dlcis)
    {
        for (const int dlci : dlcis)
            engine->RequestOpen(dlci);
    }
    void WaitEstablished(std::initializer_list<int> dlcis)
    {
        for (const int dlci : dlcis) {
            ASSERT_TRUE(WaitUntil([&] { return engine->IsEstablished(dlci); })) << dlci;
            // The module's modem status after its UA sets RTR.
            ASSERT_TRUE(WaitUntil([&] { return !panels[dlci].Signals().empty(); })) << dlci;
        }
    }

    void Feed(int dlci, const Bytes& data, std::size_t& offset, std::size_t piece)
    {
        if (offset >= data.size())
            return;
        const int n = static_cast<int>(std::min(piece, data.size() - offset));
        offset += static_cast<std::size_t>(panels[dlci].Offer(*engine, dlci, data.data() + offset, n));
    }

    // Small pieces keep the queue short, each write waking the engine; large ones fill it up to
    // the high threshold and then wait for a grant.
    void Exchange(const std::vector<int>& dlcis, const std::vector<Bytes>& data, std::size_t piece)
    {
        std::vector<std::size_t> offsets(dlcis.size(), 0);
        const bool done = WaitUntil(
            [&] {
                bool all = true;
                for (std::size_t i = 0; i < dlcis.size(); ++i) {
                    Feed(dlcis[i], data[i], offsets[i], piece);
                    all = all && panels[dlcis[i]].ReceivedSize() >= data[i].size();
                }
                return all;
            },
            20000);
        ASSERT_TRUE(done);
        for (std::size_t i = 0; i < dlcis.size(); ++i) {
            const int dlci = dlcis[i];
            EXPECT_EQ(sim->ReceivedData(dlci), data[i]) << dlci;
            EXPECT_EQ(panels[dlci].Received(), data[i]) << dlci;
            for (const modulesim::Frame& frame : sim->Frames()) {
                if (frame.Dlci() == dlci) {
                    EXPECT_LE(frame.info.size(), 100u);
                }
            }
        }
    }

    TempPrefix prefix;
    RecordingLog log{1};
    std::unique_ptr<modulesim::ModuleSimulator> sim;
    std::unique_ptr<CMuxProtocol> engine;
    FeedingPanel panels[5];
};

TEST_F(EngineLinkTest, AtDialogueThenSabmUaAndDlcWithItsModemStatus)
{
    StartSimulator();
    OpenDlcs({1});
    engine->SetDtr(1, true);
    engine->SetRts(1, true);
    ASSERT_EQ(engine->Start(kComNumber, 115200, false), 0);
    WaitEstablished({1});
    EXPECT_EQ(engine->State.load(), msMuxRunning);
    EXPECT_EQ(engine->ModelTextCopy(), "MODEL-X");

    const Bytes dialogue = Join({BytesOf("ATI3E1V1\r"), BytesOf("AT&D2&K3&S0I4\r"), BytesOf("AT+IPR=115200\r"),
                                   BytesOf("AT#SELINT=2\r"), BytesOf("AT+CMUX=0\r"), kSabm0, kSabm1, ModemStatus1(0x0C)});
    // The engine's modem status may still be on its way to the module when the module's own,
    // which answers the UA, has come back.
    EXPECT_TRUE(sim->WaitFor([&] { return StartsWith(sim->ReceivedBytes(), dialogue); }, 3000));
    EXPECT_EQ(panels[1].Links(), std::vector<int>{1});
}

TEST_F(EngineLinkTest, ADeviceThatRefusesEveryChangeOfDtrAndRtsCarriesTheMultiplexer)
{
    const auto line = std::make_shared<serialtest::LineRecord>();
    line->RefuseWhen([](const LineCall& call) { return call.kind == LineCall::Dtr || call.kind == LineCall::Rts; },
                     EPIPE);
    const support::CapturedStderr captured;
    StartSimulator(modulesim::PythonStart::Off, std::make_unique<RecordingEngine>(&log, line));
    OpenDlcs({1});
    ASSERT_EQ(engine->Start(kComNumber, 115200, false), 0);
    WaitEstablished({1});
    EXPECT_EQ(engine->State.load(), msMuxRunning);
    Exchange({1}, {Pattern(8192, 4)}, 200);
    EXPECT_EQ(captured.Lines(), std::vector<std::string>{support::Diagnostic(
                                    "module port COM5 (\\\\.\\COM5) refused to change DTR or RTS: Broken pipe")});
}

TEST_F(EngineLinkTest, PythonStartSendsAtThenSabmOnly)
{
    StartSimulator(modulesim::PythonStart::AfterAt);
    OpenDlcs({1});
    ASSERT_EQ(engine->Start(kComNumber, 115200, true), 0);
    WaitEstablished({1});
    EXPECT_TRUE(StartsWith(sim->ReceivedBytes(), Join({BytesOf("AT\r"), kSabm0, kSabm1})));
    EXPECT_EQ(sim->AtCommands(), std::vector<std::string>{"AT"});
}

TEST_F(EngineLinkTest, QuarterMegabyteEachWayOnOneDlcThenCloseDown)
{
    StartSimulator(modulesim::PythonStart::AfterAt);
    OpenDlcs({1});
    ASSERT_EQ(engine->Start(kComNumber, 460800, true), 0);
    WaitEstablished({1});
    Exchange({1}, {Pattern(256 * 1024, 1)}, 200);

    engine->RequestClose(1);
    ASSERT_TRUE(WaitUntil([&] { return engine->State.load() == msIdle; }));
    // The reader thread may tell the panel of the DISC's UA after the engine has gone idle.
    EXPECT_TRUE(WaitUntil([&] { return panels[1].Links() == std::vector<int>{1, 0}; }));
    // The module reads on its own thread: the last bytes may still be on their way.
    EXPECT_TRUE(sim->WaitFor(
        [&] {
            const Bytes all = sim->ReceivedBytes();
            return all.size() >= kCloseDown.size() && std::equal(kCloseDown.rbegin(), kCloseDown.rend(), all.rbegin());
        },
        3000));
}

TEST_F(EngineLinkTest, FourDlcsAtOnceWithoutLoss)
{
    StartSimulator(modulesim::PythonStart::AfterAt);
    OpenDlcs({1, 2, 3, 4});
    ASSERT_EQ(engine->Start(kComNumber, 460800, true), 0);
    WaitEstablished({1, 2, 3, 4});
    std::vector<Bytes> data;
    for (int dlci = 1; dlci <= 4; ++dlci)
        data.push_back(Pattern(64 * 1024, static_cast<std::size_t>(dlci)));
    Exchange({1, 2, 3, 4}, data, 4096);
    for (int dlci = 1; dlci <= 4; ++dlci)
        EXPECT_GT(panels[dlci].grants.load(), 0) << "stopped and granted again";
}

TEST_F(EngineLinkTest, SilentModuleIsTornDownAndAFreshStartWorks)
{
    StartSimulator(modulesim::PythonStart::AfterAt);
    sim->SetSilent(true);
    OpenDlcs({1});
    ASSERT_EQ(engine->Start(kComNumber, 115200, true), 0);
    ASSERT_TRUE(WaitUntil([&] { return engine->State.load() == msError; }, 6000));
    EXPECT_EQ(ModulePort.load(), nullptr);
    // The module reads on its own thread: the last SABM may still be on its way.
    const Bytes sent = Join({BytesOf("AT\r"), kSabm0, kSabm0, kSabm0});
    EXPECT_TRUE(sim->WaitFor([&] { return sim->ReceivedBytes().size() >= sent.size(); }, 3000));
    EXPECT_EQ(sim->ReceivedBytes(), sent);

    sim->SetSilent(false);
    sim->SetMode(modulesim::Mode::Mux);
    engine->State.store(msIdle);  // as the main window does
    ASSERT_EQ(engine->Start(kComNumber, 115200, true), 0);
    WaitEstablished({1});
    Exchange({1}, {Pattern(2000, 9)}, 200);
}

TEST_F(EngineLinkTest, FramesWithFillFlagsOrSharedFlagsAfterLineNoiseAllArrive)
{
    StartSimulator(modulesim::PythonStart::AfterAt);
    OpenDlcs({1});
    ASSERT_EQ(engine->Start(kComNumber, 115200, true), 0);
    WaitEstablished({1});

    // Line noise after the module's last frame: read as a frame (address 00, control 41, no
    // information, FCS 55) that the missing closing flag drops.
    sim->SendRaw(Bytes{0x00, 0x41, 0x01, 0x55, 0xFF, 0x7E});
    for (const char* text : {"one ", "two ", "three "}) {
        const std::string data = text;
        sim->SendRaw(Join({{0xF9}, modulesim::BuildUih(1, BytesOf(data))}));  // one flag more than needed
    }
    sim->SendSharingFlags({modulesim::BuildUih(1, BytesOf("four ")), modulesim::BuildUih(1, BytesOf("five"))});
    const Bytes expected = BytesOf("one two three four five");
    EXPECT_TRUE(WaitUntil([&] { return panels[1].ReceivedSize() >= expected.size(); }));
    EXPECT_EQ(panels[1].Received(), expected);
}

TEST_F(EngineLinkTest, TestCommandIsEchoed)
{
    StartSimulator(modulesim::PythonStart::AfterAt);
    OpenDlcs({1});
    ASSERT_EQ(engine->Start(kComNumber, 115200, true), 0);
    WaitEstablished({1});
    const Bytes value = BytesOf("ping-1234");
    sim->SendTestCommand(value);
    EXPECT_TRUE(sim->WaitFor(
        [&] {
            const auto echoes = sim->TestEchoes();
            return std::find(echoes.begin(), echoes.end(), value) != echoes.end();
        },
        3000));
}

TEST_F(EngineLinkTest, PowerSavingEnterAndExit)
{
    StartSimulator(modulesim::PythonStart::AfterAt);
    OpenDlcs({1});
    ASSERT_EQ(engine->Start(kComNumber, 115200, true), 0);
    WaitEstablished({1});

    engine->SetPowerSaving(true);
    EXPECT_TRUE(sim->WaitFor(
        [&] {
            const Bytes all = sim->ReceivedBytes();
            return std::search(all.begin(), all.end(), kPowerSavingEnter.begin(), kPowerSavingEnter.end()) != all.end();
        },
        3000));

    const auto before = std::chrono::steady_clock::now();
    engine->SetPowerSaving(false);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2000));
    EXPECT_TRUE(log.Has("Protocol Power saving enter"));
    EXPECT_TRUE(log.Has("Protocol Power saving exit"));
    // The link goes on as before.
    EXPECT_EQ(engine->State.load(), msMuxRunning);
    Exchange({1}, {Pattern(1000, 3)}, 200);
}

}  // namespace

namespace {

TEST_F(EngineLinkTest, StopWhileRunningClosesThePortWithoutCloseDown)
{
    StartSimulator(modulesim::PythonStart::AfterAt);
    OpenDlcs({1});
    ASSERT_EQ(engine->Start(kComNumber, 115200, true), 0);
    WaitEstablished({1});
    // The modem status that follows the UA must have arrived before the count is taken.
    ASSERT_TRUE(sim->WaitFor([&] { return !sim->ModemStatusOf(1).empty(); }, 3000));
    const std::size_t messages = sim->ControlMessages().size();

    engine->Terminate();
    engine->Wake();
    engine->WaitFor();
    EXPECT_EQ(ModulePort.load(), nullptr);
    EXPECT_EQ(engine->State.load(), msMuxRunning);
    EXPECT_EQ(panels[1].Links(), std::vector<int>{1});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sim->ControlMessages().size(), messages);
}

}  // namespace
