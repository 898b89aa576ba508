// The module port as the held engine drives it: why it cannot be opened, the line settings and
// modem lines it is given, the driver's output queue in the transmit pass, and leaving power
// saving. The module port's device records every line call (see RecordingDevice).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <numeric>

#include "EngineFixture.h"
#include "platform/ComName.h"
#include "platform/PublishedPorts.h"
#include "platform/TtyDevice.h"
#include "platform/UniqueFd.h"
#include "tests/support/CapturedStderr.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/Unprivileged.h"

using namespace enginetest;
using serialtest::LineCall;

namespace {

using support::CapturedStderr;
using support::Diagnostic;
using support::kNobody;

constexpr auto kRtsLowTime = std::chrono::milliseconds(2000);

using Calls = std::vector<LineCall>;
// What the line is given as the port opens at 115200 baud, before plain mode.
const Calls kOpenedAt115200 = {{LineCall::Open}, {LineCall::FrameFormat, 115200}};
// What the line is given for plain mode and for flow mode, DTR as the "Python" setting says.
Calls PlainMode(bool dtr)
{
    return {{LineCall::RtsCtsFlow, 0}, {LineCall::Rts, 1}, {LineCall::Dtr, dtr}};
}
Calls FlowMode(bool dtr)
{
    return {{LineCall::RtsCtsFlow, 1}, {LineCall::Dtr, dtr}};
}
Calls Join(std::initializer_list<Calls> parts)
{
    Calls all;
    for (const Calls& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
// The calls made from the one at `from` on.
Calls Since(const serialtest::LineRecord& record, std::size_t from)
{
    const Calls all = record.Calls();
    return Calls(all.begin() + static_cast<long>(from), all.end());
}

// What a refusal of the recording device (an "Invalid argument") is written as.
const std::string kRefusedLine =
    Diagnostic("module port COM5 (\\\\.\\COM5) refused a line setting: Invalid argument");

// What the recording device's refusal of DTR or RTS with EPIPE is written as, as a USB modem that
// stalls such requests answers.
const std::string kModemLineRefusedLine =
    Diagnostic("module port COM5 (\\\\.\\COM5) refused to change DTR or RTS: Broken pipe");

// COM entries of the test's own in a prefix that another user may search, as the test of a file
// without read rights needs.
class PortFailureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(prefix.DosDevices());
        using std::filesystem::perms;
        std::filesystem::permissions(prefix.Root(), perms::owner_all | perms::group_read | perms::group_exec |
                                                        perms::others_read | perms::others_exec);
    }

    static constexpr std::filesystem::perms kReadWrite =
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

    void Link(int com, const std::filesystem::path& target) const
    {
        std::filesystem::remove(prefix.DosDevices() / com::Name(com));
        prefix.Link(com::Name(com), target);
    }
    std::filesystem::path File(const char* name, std::filesystem::perms perms) const
    {
        const std::filesystem::path path = prefix.Root() / name;
        std::ofstream(path) << "x";
        std::filesystem::permissions(path, perms);
        return path;
    }
    // The line the user reads on standard error.
    static std::string Expected(int com, const std::filesystem::path& device, const char* reason)
    {
        return Diagnostic("cannot open module port COM" + std::to_string(com) + " (" + device.string() + "): " +
                          reason);
    }
    // As the main window tries: Start, and once it fails the engine is made idle for the next try.
    static void TryStart(SteppedEngine& engine, int com)
    {
        EXPECT_EQ(engine.Start(com, 115200, false), 1);
        EXPECT_EQ(engine.State.load(), msError);
        engine.State.store(msIdle);
    }

    TempPrefix prefix;
    RecordingLog log;
};

TEST_F(PortFailureTest, EachCauseIsWrittenToStandardErrorOnceWithTheDeviceAndTheReason)
{
    const support::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.master.IsOpen());
    const std::string& slave = terminal.slave;
    // Held as this program holds a module port: exclusive mode and the lock.
    const UniqueFd held(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_EQ(::ioctl(held.Get(), TIOCEXCL), 0);
    ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
    const std::filesystem::path plainFile = File("not-a-tty", kReadWrite);
    const support::PseudoTerminal ownPort;
    published_ports::Entry published;
    ASSERT_EQ(published.Record(ownPort.slave), std::nullopt);
    Link(6, plainFile);
    Link(8, prefix.Root() / "gone");
    Link(9, slave);
    Link(13, ownPort.slave);
    // What a user may leave in a name's place instead of the link.
    std::ofstream(prefix.DosDevices() / "COM11") << "/dev/ttyUSB0";
    std::filesystem::create_directory(prefix.DosDevices() / "COM12");

    struct Case {
        const char* what;
        int com;
        std::filesystem::path device;
        const char* reason;
    };
    const Case cases[] = {
        {"no link", 7, prefix.DosDevices() / "COM7", "No such file or directory"},
        {"link to a missing path", 8, prefix.Root() / "gone", "No such file or directory"},
        {"not a tty", 6, plainFile, "Inappropriate ioctl for device"},
        {"held exclusively", 9, slave, "Device or resource busy"},
        {"a file in place of the link", 11, prefix.DosDevices() / "COM11", "Not a link to a device"},
        {"a directory in place of the link", 12, prefix.DosDevices() / "COM12", "Not a link to a device"},
        {"one of this program's virtual ports", 13, ownPort.slave, "it is one of this program's virtual ports"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SteppedEngine engine(&log);
        const CapturedStderr captured;
        // The main window tries again every 4 s; the same reason is written once.
        for (int retry = 0; retry < 3; ++retry)
            TryStart(engine, c.com);
        EXPECT_EQ(captured.Lines(), std::vector<std::string>{Expected(c.com, c.device, c.reason)});
    }
}

// Its own port is refused before it is opened, which that port would take for an application's;
// once the port is gone, the same terminal opens as any other.
TEST_F(PortFailureTest, AVirtualPortOfThisProgramIsRefusedUnopenedWhileItIsPublished)
{
    const support::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.master.IsOpen());
    Link(13, terminal.slave);
    const UniqueFd opens(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_NE(::inotify_add_watch(opens.Get(), terminal.slave.c_str(), IN_OPEN), -1);
    TtyDevice device;
    {
        published_ports::Entry published;
        ASSERT_EQ(published.Record(terminal.slave), std::nullopt);
        const std::optional<SysError> refused = device.Open(com::DeviceName(13));
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->Message(), "open " + terminal.slave + ": it is one of this program's virtual ports");
        inotify_event opened{};
        EXPECT_EQ(::read(opens.Get(), &opened, sizeof opened), -1) << "the terminal was opened";
    }
    EXPECT_EQ(device.Open(com::DeviceName(13)), std::nullopt);
}

TEST_F(PortFailureTest, AFileWithoutReadRightsIsNotOpened)
{
    const std::filesystem::path writeOnly = File("no-read-rights", std::filesystem::perms::owner_write);
    Link(10, writeOnly);
    SteppedEngine engine(&log);
    const CapturedStderr captured;
    int answer = -1;
    if (::geteuid() != 0) {
        answer = engine.Start(10, 115200, false);
    } else {
        // The superuser's rights checks always pass: the start runs on a thread of its own whose
        // file-system user is nobody, so that the kernel checks the file's rights for it.
        bool dropped = false;
        std::thread([&] {
            ::setfsuid(kNobody);
            dropped = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == kNobody;
            if (dropped)
                answer = engine.Start(10, 115200, false);
        }).join();
        if (!dropped)
            GTEST_SKIP() << "running as root without the right to take another file-system user";
    }
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(captured.Lines(), std::vector<std::string>{Expected(10, writeOnly, "Permission denied")});
}

TEST_F(PortFailureTest, TheLineIsWrittenAgainWhenTheReasonChanges)
{
    const std::filesystem::path gone = prefix.Root() / "gone";
    const std::filesystem::path plainFile = File("not-a-tty", kReadWrite);
    const support::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.master.IsOpen());
    SteppedEngine engine(&log);
    const CapturedStderr captured;

    Link(8, gone);
    TryStart(engine, 8);
    TryStart(engine, 8);
    Link(8, plainFile);
    TryStart(engine, 8);
    Link(8, gone);
    TryStart(engine, 8);
    // A port that opens in between ends the failure: the next one is written even if it is the same.
    Link(8, terminal.slave);
    ASSERT_EQ(engine.Start(8, 115200, false), 0);
    engine.TearDown();
    engine.State.store(msIdle);
    Link(8, gone);
    TryStart(engine, 8);

    const std::string goneLine = Expected(8, gone, "No such file or directory");
    const std::string notATtyLine = Expected(8, plainFile, "Inappropriate ioctl for device");
    EXPECT_EQ(captured.Lines(), (std::vector<std::string>{goneLine, notATtyLine, goneLine, goneLine}));
}

// --- Line settings the device refuses ---

TEST_F(SteppedEngineTest, ALineSettingRefusedAtTheOpenFailsTheStart)
{
    struct Case {
        const char* what;
        bool python;
        LineCall refused;
    };
    const Case cases[] = {
        {"the rate", false, {LineCall::FrameFormat, 115200}},
        {"plain mode", false, {LineCall::RtsCtsFlow, 0}},
        // with "Python" on the multiplexer starts at once: flow mode belongs to the opening
        {"flow mode at a start with Python on", true, {LineCall::RtsCtsFlow, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine = std::make_unique<SteppedEngine>(&log);  // one that has written no failure yet
        engine->line->RefuseWhen([&](const LineCall& call) { return call == c.refused; });
        const CapturedStderr captured;
        EXPECT_EQ(engine->Start(kComNumber, 115200, c.python), 1);
        EXPECT_EQ(engine->State.load(), msError);
        EXPECT_EQ(ModulePort.load(), nullptr);
        EXPECT_EQ(captured.Lines(), std::vector<std::string>{kRefusedLine});
        EXPECT_EQ(engine->line->Calls().back(), LineCall{LineCall::Close});
        EXPECT_FALSE(log.Has("Protocol COM5 opened"));
    }
}

TEST_F(AtDialogueTest, ALineSettingRefusedDuringTheDialogueTearsTheLinkDown)
{
    // What follows the answer to ATI3E1V1, AT&D2&K3&S0I4, AT+IPR and AT#SELINT.
    const char* const kNextCommands[] = {"AT&D2&K3&S0I4\r", "AT+IPR=115200\r", "AT#SELINT=2\r", "AT+CMUX=0\r"};
    struct Case {
        const char* what;
        MuxStep answered;  // the step whose answer brings the refused change
        LineCall refused;
    };
    const Case cases[] = {
        {"the rate after AT+IPR", stAtBaud, {LineCall::FrameFormat, 115200}},
        {"flow mode after AT+CMUX", stAtCmux, {LineCall::RtsCtsFlow, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CapturedStderr captured;
        StartAt();
        engine->line->RefuseWhen([&](const LineCall& call) { return call == c.refused; });
        for (MuxStep step = stAtIdentify; step < c.answered; step = static_cast<MuxStep>(step + 1)) {
            Answer(step, "", "OK\r\n");
            ExpectWire(kNextCommands[step - stAtIdentify]);
        }
        Answer(c.answered, "", "OK\r\n");
        EXPECT_EQ(engine->State.load(), msError);
        EXPECT_EQ(ModulePort.load(), nullptr);
        EXPECT_EQ(captured.Lines(), std::vector<std::string>{kRefusedLine});
        engine->line->RefuseWhen({});
        engine->State.store(msIdle);
    }
}

// --- DTR and RTS ---

TEST_F(SteppedEngineTest, WithPythonOnDtrStaysOffInBothModes)
{
    StartRunning();
    EXPECT_EQ(engine->line->Calls(), Join({kOpenedAt115200, PlainMode(false), FlowMode(false)}));
    const std::size_t running = engine->line->Calls().size();
    engine->Tick(10);  // no DLC active: close-down, in plain mode
    ExpectWire(kCloseDown);
    engine->Tick(10);  // the port closes
    EXPECT_EQ(Since(*engine->line, running), Join({PlainMode(false), PlainMode(false), {{LineCall::Close}}}));
}

TEST_F(AtDialogueTest, WithPythonOffDtrIsOnInPlainModeAndUnderHandshakeInFlowMode)
{
    StartAt();
    EXPECT_EQ(engine->line->Calls(), Join({kOpenedAt115200, PlainMode(true)}));
    const std::size_t opened = engine->line->Calls().size();
    Answer(stAtIdentify, "", "OK\r\n");
    Answer(stAtConfigure, "", "OK\r\n");
    EXPECT_EQ(engine->line->Calls().size(), opened);
    Answer(stAtBaud, "", "OK\r\n");  // the new rate, which brings plain mode again
    EXPECT_EQ(Since(*engine->line, opened), Join({{{LineCall::FrameFormat, 115200}}, PlainMode(true)}));
    const std::size_t rated = engine->line->Calls().size();
    Answer(stAtSelInt, "", "OK\r\n");
    Answer(stAtCmux, "", "OK\r\n");
    EXPECT_EQ(Since(*engine->line, rated), FlowMode(true));
}

TEST_F(SteppedEngineTest, LeavingPowerSavingHoldsRtsLowForTwoSecondsThenFlowModeAgain)
{
    StartRunning();
    const std::size_t before = engine->line->Calls().size();
    engine->SetPowerSaving(false);
    EXPECT_EQ(Since(*engine->line, before),
              Join({PlainMode(false), {{LineCall::Rts, 0}, {LineCall::Rts, 1}}, FlowMode(false)}));
    const std::size_t low = before + PlainMode(false).size();
    EXPECT_GE(engine->line->TimeOf(low + 1) - engine->line->TimeOf(low), kRtsLowTime);
}

TEST_F(SteppedEngineTest, LeavingPowerSavingMakesEveryLineChangeWhenTheDeviceRefusesDtrOrRts)
{
    struct Case {
        const char* what;
        std::function<bool(const LineCall&)> refuse;
    };
    const Case cases[] = {
        {"RTS", [](const LineCall& call) { return call.kind == LineCall::Rts; }},
        {"DTR and RTS", [](const LineCall& call) { return call.kind == LineCall::Rts || call.kind == LineCall::Dtr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine = std::make_unique<SteppedEngine>(&log);  // one that has written nothing yet
        StartRunning();
        const CapturedStderr captured;
        engine->line->RefuseWhen(c.refuse, EPIPE);
        const std::size_t before = engine->line->Calls().size();
        engine->SetPowerSaving(false);
        EXPECT_EQ(Since(*engine->line, before),
                  Join({PlainMode(false), {{LineCall::Rts, 0}, {LineCall::Rts, 1}}, FlowMode(false)}));
        EXPECT_EQ(engine->State.load(), msMuxRunning);
        EXPECT_EQ(captured.Lines(), std::vector<std::string>{kModemLineRefusedLine});
        engine.reset();
    }
}

TEST_F(SteppedEngineTest, TearDownDuringThePowerSavingExitDoesNotWaitForIt)
{
    StartRunning();
    std::future<void> exit = std::async(std::launch::async, [&] { engine->SetPowerSaving(false); });
    ASSERT_TRUE(WaitUntil([&] { return log.Has("Protocol Power saving exit"); }));
    ASSERT_TRUE(WaitUntil([&] { return engine->line->Calls().back() == LineCall{LineCall::Rts, 0}; }));
    const std::size_t low = engine->line->Calls().size();

    EXPECT_EQ(engine->TearDown(), 100);
    EXPECT_EQ(ModulePort.load(), nullptr);
    // RTS stays low for 2 s: the teardown has not waited for that.
    EXPECT_EQ(exit.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the teardown waited for the exit";
    exit.get();
    // The raise at the end of the exit found no port: the teardown's plain mode was the last change.
    EXPECT_EQ(Since(*engine->line, low), Join({PlainMode(false), {{LineCall::Close}}}));
}

// --- The driver's output queue in the transmit pass ---

TEST_F(SteppedEngineTest, PassBudgetIsLessWhatTheDriverHolds)
{
    StartRunning();
    engine->Baud.store(115200);  // budget 140
    struct Case {
        std::uint32_t outq;
        int fill1;  // of 250 queued on DLCI 1 and on DLCI 2
        int fill2;
    };
    // A visit sends a whole chunk of up to 100 bytes; the budget decides whether another follows.
    const Case cases[] = {{0, 150, 150}, {40, 150, 250}, {139, 150, 250}, {140, 250, 250}, {1000, 250, 250}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outq);
        TxCursor.store(1);
        const Bytes data(250, 'x');
        for (int dlci = 1; dlci <= 2; ++dlci) {
            engine->Place(dlci, csEstablished, 0x0D);
            engine->PortWrite(dlci, data.data(), 250, 0);
        }
        engine->line->outQueue.store(c.outq);
        engine->TransmitPass();
        EXPECT_EQ(engine->Fill(1), c.fill1);
        EXPECT_EQ(engine->Fill(2), c.fill2);
    }
}

TEST_F(SteppedEngineTest, OnReadyComesOnlyWhileTheDriverHoldsFewerThan100Bytes)
{
    StartRunning();
    engine->Baud.store(460800);  // budget 570
    struct Case {
        std::uint32_t outq;
        std::size_t readies;  // visits 1 (data), 2, 3, 4, 1, 2: DLCI 1 twice
        int fill;             // of 50 bytes queued on DLCI 1
    };
    const Case cases[] = {{0, 2, 0}, {99, 2, 0}, {100, 0, 0}, {569, 0, 0}, {570, 0, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outq);
        TxCursor.store(1);
        engine->Place(1, csEstablished, 0x0D);
        const Bytes data(50, 'r');
        engine->PortWrite(1, data.data(), 50, 0);
        engine->line->outQueue.store(c.outq);
        const std::size_t before = panels[1].Readies();
        engine->TransmitPass();
        EXPECT_EQ(panels[1].Readies() - before, c.readies);
        EXPECT_EQ(engine->Fill(1), c.fill);
    }
}

TEST_F(SteppedEngineTest, ADriverQueueThatStaysFullHoldsThePassesUntilItDrains)
{
    StartRunning();
    engine->Baud.store(115200);  // budget 140
    engine->Place(1, csEstablished, 0x0D);
    Bytes data(300);
    std::iota(data.begin(), data.end(), 0);
    engine->PortWrite(1, data.data(), 300, 0);

    // The module holds CTS low: what the driver holds stays at the budget.
    engine->line->outQueue.store(140);
    for (int pass = 0; pass < 20; ++pass)
        engine->TransmitPass();
    EXPECT_EQ(engine->Fill(1), 300);
    EXPECT_EQ(panels[1].Readies(), 0u);
    ExpectQuiet();

    // Draining: a budget of 20 is left, one chunk goes, and still no grant.
    engine->line->outQueue.store(120);
    TxCursor.store(1);
    engine->TransmitPass();
    EXPECT_EQ(engine->Fill(1), 200);
    EXPECT_EQ(panels[1].Readies(), 0u);

    // Drained: the rest goes, and the application is granted again.
    engine->line->outQueue.store(0);
    TxCursor.store(1);
    engine->TransmitPass();
    engine->TransmitPass();
    EXPECT_EQ(engine->Fill(1), 0);
    EXPECT_GT(panels[1].Readies(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return sim->ReceivedData(1).size() == 300; }));
    EXPECT_EQ(sim->ReceivedData(1), data);
}

}  // namespace
