// The bridge end to end: clients on the virtual ports, the panels with their real controls, the
// engine and the simulated module on a pseudo-terminal.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <termios.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QWidget>
#include <gtest/gtest.h>

#include "PortClient.h"
#include "VPortTestSupport.h"
#include "mux/CmuxProto.h"
#include "platform/ComName.h"
#include "platform/Tick.h"
#include "platform/qt/VirtualSerialPort.h"
#include "sim/ModuleSimulator.h"
#include "tests/support/Bytes.h"
#include "tests/support/EventWait.h"
#include "tests/support/TempPrefix.h"
#include "vport/VPortFiller.h"
#include "vport/VPortStat.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using support::Bytes;
using support::BytesOf;

constexpr int kModuleCom = 3;
constexpr std::uint32_t kModuleBaud = 460800;
constexpr int kFirstVirtualCom = 7;  // ports 1 to 4 are COM7 to COM10
constexpr auto kTickPeriod = std::chrono::milliseconds(100);
constexpr int kWaitMs = 20000;

Bytes Pattern(std::size_t size, int seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 253 + static_cast<std::size_t>(seed) * 29) & 0xFF);
    return bytes;
}

bool Contains(const Bytes& all, const Bytes& part)
{
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

bool EndsWith(const Bytes& all, const Bytes& part)
{
    return all.size() >= part.size() && std::equal(part.begin(), part.end(), all.end() - static_cast<long>(part.size()));
}

Bytes Joined(Bytes first, const Bytes& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Plays the main window's part: owns the engine and four panels bound to it, and ticks the
// panels and starts the engine as its status timer does.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim = std::make_unique<modulesim::ModuleSimulator>(ModuleOptions());
        sim->Start();

        engine = std::make_unique<CMuxProtocol>(&log);
        MuxProtocol = engine.get();
        for (int k = 0; k < 4; ++k)
            AddPanel(k);
    }

    void TearDown() override
    {
        for (auto& client : clients)
            client.reset();
        engine.reset();  // its thread has ended, and with it every call into the panels
        MuxProtocol = nullptr;
        for (auto& panel : panels)
            panel.reset();
        sim->Stop();
    }

    virtual modulesim::Options ModuleOptions() const
    {
        modulesim::Options options;
        options.prefix = prefix.Root();
        options.com = kModuleCom;
        options.dlcBehaviour = modulesim::DlcBehaviour::AtResponder;
        return options;
    }

    void AddPanel(int k)
    {
        const int dlci = k + 1;
        combos[k].addItem(QString::fromStdString(com::Name(kFirstVirtualCom + k)));
        panels[k] = std::make_unique<TVPortStatus>(&host, &log, k);
        TVPortStatus* panel = panels[k].get();
        panel->SetupCombo = &combos[k];
        panel->Dlci = dlci;
        panel->Now = [this] { return GetTickCount() + clockShift.load(); };
        MuxHandlers& handlers = engine->Handlers[dlci];
        handlers.OnData = decltype(handlers.OnData)::Of<&TVPortStatus::OnMuxData>(panel);
        handlers.OnSignal = decltype(handlers.OnSignal)::Of<&TVPortStatus::OnMuxSignal>(panel);
        handlers.OnReady = decltype(handlers.OnReady)::Of<&TVPortStatus::OnMuxReady>(panel);
        handlers.OnLink = decltype(handlers.OnLink)::Of<&TVPortStatus::OnMuxLink>(panel);
        panel->ApplyPortName();
        panel->SetSendFunction(PortWriteFunction::Of<&CMuxProtocol::PortWrite>(engine.get()));
        ASSERT_EQ(panel->VPortStatus->text().toStdString(), "Idle");
    }

    void Tick()
    {
        for (auto& panel : panels)
            panel->Poll();
        if (engine->State == msIdle) {
            for (auto& panel : panels) {
                if (panel->HeldOpen != 0 || panel->Draining()) {
                    engine->Start(kModuleCom, kModuleBaud, false);
                    break;
                }
            }
        }
    }

    // Runs the main thread's events and the ticks until done() holds or timeoutMs passed.
    bool RunUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs)
    {
        return support::RunEventsUntil(
            [&] {
                if (done())
                    return true;
                if (Clock::now() >= nextTick) {
                    Tick();
                    nextTick = Clock::now() + kTickPeriod;
                }
                return false;
            },
            timeoutMs);
    }
    void RunFor(int ms)
    {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
        RunUntil([&] { return Clock::now() >= end; }, ms + 1000);
    }
    // The panels' clock moves on by the closing wait.
    void PassClosingWait() { clockShift += TVPortStatus::kClosingWaitMs; }
    // Runs a shell command line as an application would, the bridge going on meanwhile; answers
    // whether it ended with 0.
    bool RunShell(const std::string& command)
    {
        std::string shell = "/bin/sh";
        std::string option = "-c";
        std::string line = command;
        char* argv[] = {shell.data(), option.data(), line.data(), nullptr};
        pid_t child = 0;
        if (::posix_spawn(&child, shell.c_str(), nullptr, nullptr, argv, environ) != 0)
            return false;
        int status = -1;
        const bool ended = RunUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // The DLC's DISC came after the last of its data.
    bool DiscAfterData(int dlci) const
    {
        const std::vector<modulesim::Frame> frames = sim->Frames();
        const auto disc = std::ranges::find_if(frames, [&](const modulesim::Frame& frame) {
            return frame.Dlci() == dlci && frame.Kind() == modulesim::kDisc;
        });
        return disc != frames.end() && std::none_of(disc, frames.end(), [&](const modulesim::Frame& frame) {
            return frame.Dlci() == dlci && frame.Kind() == modulesim::kUih;
        });
    }

    // The DLC's DISC came after the module was told DTR off: the last modem status for it before
    // the DISC has DTR (RTC) clear.
    bool DtrOffBeforeDisc(int dlci) const
    {
        std::optional<std::uint8_t> v24;
        for (const modulesim::Frame& frame : sim->Frames()) {
            if (frame.Dlci() == dlci && frame.Kind() == modulesim::kDisc)
                return v24.has_value() && (*v24 & modulesim::kV24Rtc) == 0;
            const bool msc = frame.Dlci() == 0 && frame.Kind() == modulesim::kUih && frame.info.size() >= 4
                && (frame.info[0] & ~modulesim::kCr) == modulesim::kMsgModemStatus && frame.info[2] >> 2 == dlci;
            if (msc)
                v24 = frame.info[3];
        }
        return false;
    }

    // The module keeps what DLC 1 carries and holds every DLC back: its status after the UA has
    // RTR clear, until the test sends one with RTR set.
    void HoldTheModuleBack()
    {
        sim->SetDlcBehaviour(1, modulesim::DlcBehaviour::Sink);
        sim->SetModemStatusAfterUa(modulesim::kV24Rtc | modulesim::kV24Dv | modulesim::kEa);
    }

    std::filesystem::path PortPath(int k) const { return com::Entry(kFirstVirtualCom + k); }
    void Rename(int k, int com)
    {
        combos[k].clear();
        combos[k].addItem(QString::fromStdString(com::Name(com)));
        panels[k]->ApplyPortName();
    }
    bool SawFrame(int dlci, std::uint8_t kind) const
    {
        const auto found = sim->WaitForFrame(
            [&](const modulesim::Frame& frame) { return frame.Dlci() == dlci && frame.Kind() == kind; }, 0);
        return found.has_value();
    }

    // Opens port k and waits until its DLC is up and the module's modem status has come: its DSR
    // bit is handed on first and its DCD bit last.
    PortClient& Connect(int k)
    {
        clients[k] = std::make_unique<PortClient>(PortPath(k));
        const int dlci = k + 1;
        EXPECT_TRUE(RunUntil([&] {
            return engine->IsEstablished(dlci) && panels[k]->DSROn == 1 && panels[k]->DCDOn == 1;
        })) << k;
        return *clients[k];
    }
    const TFTVirtualSerialPort& Control(int k) const
    {
        return dynamic_cast<const TFTVirtualSerialPort&>(*panels[k]->VSPortAx);
    }

    support::TempPrefix prefix;
    RecordingLog log;
    std::unique_ptr<modulesim::ModuleSimulator> sim;
    std::unique_ptr<CMuxProtocol> engine;
    QComboBox combos[4];
    QWidget host;  // never shown, so that nothing is painted
    std::unique_ptr<TVPortStatus> panels[4];
    std::unique_ptr<PortClient> clients[4];
    Clock::time_point nextTick = Clock::now();
    std::atomic<std::uint32_t> clockShift{0};
};

TEST_F(Bridge, ClientCommandReachesTheModuleAndTheAnswerComesBack)
{
    PortClient& client = Connect(0);
    EXPECT_EQ(panels[0]->VPortStatus->text().toStdString(), "Opened");
    EXPECT_EQ(panels[0]->HeldOpen, 1);

    bool answered = false;
    std::thread application([&] {
        answered = client.Write("AT\r") && client.Read(9, kWaitMs) == BytesOf("AT\r\r\nOK\r\n");
    });
    RunUntil([&] { return sim->ReceivedData(1) == BytesOf("AT\r") && panels[0]->RxBytes == 9; });
    application.join();
    EXPECT_TRUE(answered);
    const auto uih = sim->WaitForFrame(
        [](const modulesim::Frame& frame) { return frame.Dlci() == 1 && frame.Kind() == modulesim::kUih; }, 0);
    ASSERT_TRUE(uih.has_value());
    EXPECT_EQ(uih->wire, modulesim::BuildUih(1, BytesOf("AT\r")));
    EXPECT_EQ(panels[0]->TxBytes, 3);
}

// A session with the grant on; then the module leaves the DLC's SABM unanswered while a client
// writes a dial command and gives up. Once the closing wait is over its bytes are dropped: the
// next client's session carries only its own bytes, also those it wrote before its DLC came up.
TEST_F(Bridge, AClientsBytesThatTheLinkDidNotCarryInTimeNeverReachTheNextSession)
{
    Connect(0);
    ASSERT_TRUE(RunUntil([&] { return Control(0).Cts() == 1; }));
    clients[0]->Close();
    ASSERT_TRUE(RunUntil([&] { return engine->State == msIdle; }));

    sim->SetSabmAnswered(1, false);
    sim->ClearRecords();
    clients[0] = std::make_unique<PortClient>(PortPath(0));
    ASSERT_TRUE(RunUntil([&] { return SawFrame(1, modulesim::kSabm); }));
    EXPECT_EQ(Control(0).Cts(), 0);
    EXPECT_EQ(panels[0]->CTSOn, 0);
    ASSERT_TRUE(clients[0]->Write("ATD123;\r"));
    clients[0]->Close();
    ASSERT_TRUE(RunUntil([&] { return panels[0]->HeldOpen == 0 && panels[0]->Draining(); }));
    PassClosingWait();
    ASSERT_TRUE(RunUntil([&] { return !panels[0]->Draining() && engine->State == msIdle; }));

    sim->SetSabmAnswered(1, true);
    clients[0] = std::make_unique<PortClient>(PortPath(0));
    ASSERT_TRUE(clients[0]->Write("AT\r"));
    EXPECT_TRUE(RunUntil([&] { return Contains(sim->ReceivedData(1), BytesOf("AT\r")); }));
    EXPECT_EQ(sim->ReceivedData(1), BytesOf("AT\r"));
}

// What a client writes right before it closes reaches the module whole, and only then DTR off and
// the DLC's DISC: a command as printf sends it, and a file larger than the terminal holds, as cat
// does.
TEST_F(Bridge, AWriteFollowedByACloseArrivesWhole)
{
    sim->SetDlcBehaviour(1, modulesim::DlcBehaviour::Sink);
    std::string port = "'";  // appended, not "'" + path: g++ 12 at -O3 takes that for an overlapping copy
    port += PortPath(0).string();
    port += "'";
    const std::filesystem::path file = prefix.Root() / "upload";
    const Bytes upload = Pattern(100 * 1024, 5);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(upload.data()),
                                                static_cast<std::streamsize>(upload.size()));
    struct Case {
        const char* what;
        std::string command;
        Bytes expected;
    };
    const Case cases[] = {
        {"printf", "stty -F " + port + " raw -echo && printf 'AT\\r' > " + port, BytesOf("AT\r")},
        {"cat", "cat '" + file.string() + "' > " + port, upload},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim->ClearRecords();
        ASSERT_TRUE(RunShell(c.command));
        EXPECT_TRUE(RunUntil([&] { return sim->ReceivedData(1).size() >= c.expected.size(); }));
        EXPECT_EQ(sim->ReceivedData(1), c.expected);
        ASSERT_TRUE(RunUntil([&] { return engine->State == msIdle; }));
        EXPECT_TRUE(RunUntil([&] { return DiscAfterData(1); }));
        EXPECT_TRUE(DtrOffBeforeDisc(1));
    }
}

// A client killed right after its write, its port still open: the kernel's close is a close like
// any, and what the write took arrives.
TEST_F(Bridge, AClientKilledAfterItsWriteLosesNothing)
{
    sim->SetDlcBehaviour(1, modulesim::DlcBehaviour::Sink);
    const std::string port = PortPath(0).string();
    // The inner shell holds the port as descriptor 3 when it is killed; the outer one ends with 0.
    ASSERT_TRUE(RunShell("sh -c 'exec 3>\"" + port + "\" && printf \"ATD1;\\r\" >&3 && kill -KILL $$'; true"));
    EXPECT_TRUE(RunUntil([&] { return sim->ReceivedData(1).size() >= 6 && engine->State == msIdle; }));
    EXPECT_EQ(sim->ReceivedData(1), BytesOf("ATD1;\r"));
}

// One client writes and closes, the next opens at once and writes: both sessions' bytes arrive,
// the first's first. Once before the link is up, once on a DLC that is.
TEST_F(Bridge, ACloseFollowedAtOnceByAnOpenCarriesBothSessionsInOrder)
{
    sim->SetDlcBehaviour(1, modulesim::DlcBehaviour::Sink);
    for (const bool linkUp : {false, true}) {
        SCOPED_TRACE(linkUp ? "link up" : "link down");
        sim->ClearRecords();
        if (linkUp)
            Connect(0);
        else
            clients[0] = std::make_unique<PortClient>(PortPath(0));
        const Bytes first = Pattern(500, linkUp ? 1 : 2);
        ASSERT_TRUE(clients[0]->Write(first));
        clients[0]->Close();
        clients[0] = std::make_unique<PortClient>(PortPath(0));
        ASSERT_TRUE(clients[0]->Write("AT\r"));
        const Bytes expected = Joined(first, BytesOf("AT\r"));
        EXPECT_TRUE(RunUntil([&] { return sim->ReceivedData(1).size() >= expected.size(); }));
        EXPECT_EQ(sim->ReceivedData(1), expected);
        clients[0]->Close();
        ASSERT_TRUE(RunUntil([&] { return engine->State == msIdle; }));
    }
}

// The module keeps RTR off on the DLC while a client writes a dial command and closes, and the
// next client opens at once and writes. Past the closing wait the first client's bytes are
// dropped; once the module raises RTR, only the second's arrive.
TEST_F(Bridge, InputTheModuleHeldBackPastTheClosingWaitIsDropped)
{
    HoldTheModuleBack();
    Connect(0);
    const Bytes dial = Joined(BytesOf("ATD123;\r"), Pattern(4096, 2));
    ASSERT_TRUE(clients[0]->Write(dial));
    ASSERT_TRUE(RunUntil([&] { return panels[0]->TxBytes == static_cast<int>(dial.size()); }));
    clients[0]->Close();
    clients[0] = std::make_unique<PortClient>(PortPath(0));
    // Bytes written before the control saw the close would count as the closed session's.
    ASSERT_TRUE(RunUntil([&] { return panels[0]->HeldOpen == 1 && panels[0]->Draining(); }));
    ASSERT_TRUE(clients[0]->Write("AT\r"));
    PassClosingWait();
    ASSERT_TRUE(RunUntil([&] { return panels[0]->TxBytes == 3 && engine->QueuedBytes(1) == 3; }));

    sim->SendModemStatus(1, modulesim::kV24Ready);
    EXPECT_TRUE(RunUntil([&] { return sim->ReceivedData(1).size() >= 3 && engine->QueuedBytes(1) == 0; }));
    EXPECT_EQ(sim->ReceivedData(1), BytesOf("AT\r"));
}

// A program opens the port, writes 12000 bytes and closes, 16 times in quick succession, while the
// module holds the DLC back at first: together more than the DLC's ring holds. The writer is held
// back, never cut: once the module takes data, every byte arrives, in order.
TEST_F(Bridge, BackToBackSessionsBeyondTheRingArriveWhole)
{
    constexpr int kSessions = 16;
    constexpr std::size_t kSize = 12000;
    HoldTheModuleBack();
    Connect(0);
    Bytes expected;
    for (int session = 0; session < kSessions; ++session) {
        const Bytes bytes = Pattern(kSize, session);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    std::atomic<int> closed{0};
    std::atomic<bool> stop{false};
    const std::string path = PortPath(0).string();
    std::thread application([&] {
        for (int session = 0; session < kSessions && !stop; ++session) {
            const Bytes bytes = Pattern(kSize, session);
            const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
            for (std::size_t done = 0; fd != -1 && done < kSize && !stop;) {
                pollfd room{fd, POLLOUT, 0};
                if (::poll(&room, 1, 100) == 1) {
                    const ssize_t n = ::write(fd, bytes.data() + done, kSize - done);
                    done += n > 0 ? static_cast<std::size_t>(n) : 0;
                }
            }
            ::close(fd);
            ++closed;
        }
    });
    clients[0]->Close();
    // Held back while the module takes nothing: the ring fills no further than its threshold.
    EXPECT_TRUE(RunUntil([&] { return engine->QueuedBytes(1) >= 13100; }));
    RunFor(1000);
    EXPECT_LT(closed.load(), kSessions);
    EXPECT_LE(engine->QueuedBytes(1), 39300 + 4096);

    sim->SendModemStatus(1, modulesim::kV24Ready);
    const bool carried = RunUntil([&] { return sim->ReceivedData(1).size() >= expected.size(); }, 60000);
    stop = true;
    application.join();
    EXPECT_TRUE(carried) << sim->ReceivedData(1).size() << " of " << expected.size();
    EXPECT_TRUE(sim->ReceivedData(1) == expected);
}

// A shell's `stty -F PORT raw -echo && printf 'AT+Rn\r' > PORT`: a session that only sets the
// terminal and closes, and at once one that writes a line and closes, round after round. Each
// round's line reaches the module, in order.
TEST_F(Bridge, ASettingsSessionAndAWriteAtOnceAfterItCarryEveryLine)
{
    sim->SetDlcBehaviour(1, modulesim::DlcBehaviour::Sink);
    constexpr int kRounds = 100;
    const std::string path = PortPath(0).string();
    Bytes expected;
    std::atomic<bool> finished{false};
    std::atomic<bool> stop{false};
    std::thread application([&] {
        for (int i = 0; i < kRounds && !stop; ++i) {
            const int settings = ::open(path.c_str(), O_RDWR | O_NOCTTY);
            termios raw{};
            ::tcgetattr(settings, &raw);
            ::cfmakeraw(&raw);
            ::tcsetattr(settings, TCSANOW, &raw);
            ::close(settings);
            const std::string line = "AT+R" + std::to_string(i) + "\r";
            const int data = ::open(path.c_str(), O_WRONLY | O_NOCTTY);
            const bool written = ::write(data, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            ::close(data);
            if (!written)
                break;
            // The next round once this one's line has come, or has had long enough.
            const Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
            while (!stop && Clock::now() < deadline && !Contains(sim->ReceivedData(1), BytesOf(line)))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        finished = true;
    });
    for (int i = 0; i < kRounds; ++i) {
        const Bytes line = BytesOf("AT+R" + std::to_string(i) + "\r");
        expected.insert(expected.end(), line.begin(), line.end());
    }
    EXPECT_TRUE(RunUntil([&] { return finished.load(); }, kRounds * 4000));
    stop = true;
    application.join();
    RunUntil([&] { return sim->ReceivedData(1).size() >= expected.size(); }, 5000);
    const Bytes received = sim->ReceivedData(1);
    EXPECT_EQ(std::string(received.begin(), received.end()), std::string(expected.begin(), expected.end()));
}

// With the module holding the DLC back, one client writes and closes; 10 s later a second one
// writes 3000 bytes and closes. Each has its own closing wait: past the first one's, its bytes are
// dropped and the second one's stay; once the module takes data, the second one's arrive.
TEST_F(Bridge, EachCloseHasItsOwnClosingWait)
{
    HoldTheModuleBack();
    Connect(0);
    const Bytes first = Joined(BytesOf("ATD123;\r"), Pattern(2000, 4));
    ASSERT_TRUE(clients[0]->Write(first));
    clients[0]->Close();
    ASSERT_TRUE(RunUntil([&] { return panels[0]->HeldOpen == 0 && engine->QueuedBytes(1) == static_cast<int>(first.size()); }));
    clockShift += 10000;
    clients[0] = std::make_unique<PortClient>(PortPath(0));
    const Bytes second = Pattern(3000, 5);
    ASSERT_TRUE(clients[0]->Write(second));
    clients[0]->Close();
    const int both = static_cast<int>(first.size() + second.size());
    ASSERT_TRUE(RunUntil([&] { return panels[0]->HeldOpen == 0 && engine->QueuedBytes(1) == both; }));
    clockShift += TVPortStatus::kClosingWaitMs - 10000;
    ASSERT_TRUE(RunUntil([&] { return engine->QueuedBytes(1) < both; }));

    sim->SendModemStatus(1, modulesim::kV24Ready);
    EXPECT_TRUE(RunUntil([&] { return sim->ReceivedData(1).size() >= second.size() && !panels[0]->Draining(); }));
    EXPECT_TRUE(sim->ReceivedData(1) == second) << sim->ReceivedData(1).size() << " bytes came";
}

// A closed session's bytes wait in the DLC's ring while the module holds it back, and an Apply
// sets the port to "not used": they go with the port and never reach the module.
TEST_F(Bridge, APortSetToNotUsedDropsWhatItsClosedSessionLeftQueued)
{
    HoldTheModuleBack();
    Connect(1);  // holds the multiplexer up
    Connect(0);
    const Bytes dial = BytesOf("ATD123;\r");
    ASSERT_TRUE(clients[0]->Write(dial));
    clients[0]->Close();
    ASSERT_TRUE(RunUntil([&] { return panels[0]->HeldOpen == 0 && engine->QueuedBytes(1) == static_cast<int>(dial.size()); }));
    ASSERT_TRUE(panels[0]->Draining());
    combos[0].clear();
    combos[0].addItem(QString::fromLatin1(com::kNotUsed));
    panels[0]->ReleaseRenamedPort();
    panels[0]->ApplyPortName();
    EXPECT_FALSE(panels[0]->Draining());

    sim->SendModemStatus(1, modulesim::kV24Ready);
    EXPECT_TRUE(RunUntil([&] { return SawFrame(1, modulesim::kDisc); }));
    EXPECT_TRUE(sim->ReceivedData(1).empty()) << sim->ReceivedData(1).size() << " bytes came";
}

TEST_F(Bridge, ModuleStatusBitsReachThePanelsLines)
{
    Connect(1);
    EXPECT_EQ(panels[1]->DCDOn, 1);  // the module's status after its UA carries DV
    EXPECT_EQ(panels[1]->RIOn, 0);
    sim->SendModemStatus(2, modulesim::kV24Rtr | modulesim::kV24Ic | modulesim::kEa);
    EXPECT_TRUE(RunUntil([&] { return panels[1]->RIOn == 1 && panels[1]->DCDOn == 0 && panels[1]->DSROn == 0; }));
    sim->SendModemStatus(2, modulesim::kV24Ready);
    EXPECT_TRUE(RunUntil([&] { return panels[1]->RIOn == 0 && panels[1]->DCDOn == 1 && panels[1]->DSROn == 1; }));
}

TEST_F(Bridge, PlusCharactersFramedByPausesBecomeOneBreak)
{
    PortClient& client = Connect(0);
    RunFor(300);
    ASSERT_TRUE(client.Write("+++"));
    const auto breaks = [&] {
        int count = 0;
        for (const modulesim::ModemStatus& status : sim->ModemStatusOf(1))
            count += status.breakOctet.has_value() ? 1 : 0;
        return count;
    };
    EXPECT_TRUE(RunUntil([&] { return breaks() == 1; }));
    RunFor(1500);
    EXPECT_EQ(breaks(), 1);
    EXPECT_FALSE(Contains(sim->ReceivedData(1), BytesOf("+")));
}

TEST_F(Bridge, ClosingTheLastClientDisconnectsAndClosesDown)
{
    Connect(0);
    clients[0]->Close();
    EXPECT_TRUE(RunUntil([&] { return engine->State == msIdle; }));
    EXPECT_EQ(panels[0]->HeldOpen, 0);
    EXPECT_EQ(panels[0]->VPortStatus->text().toStdString(), "Idle");
    // The engine may close its port before the module has read what it wrote last.
    EXPECT_TRUE(RunUntil([&] { return SawFrame(1, modulesim::kDisc); }));
    EXPECT_TRUE(RunUntil([&] {
        return std::ranges::any_of(sim->ControlMessages(), [](const modulesim::ControlMessage& message) {
            return (message.type & ~modulesim::kCr) == modulesim::kMsgCloseDown;
        });
    }));
}

// The application reads nothing, so the writer thread waits for room in the terminal; removing
// the port ends that wait, and the panel goes at once.
TEST_F(Bridge, PanelGoesWhileItsWriterWaitsForTheApplication)
{
    Connect(0);
    constexpr std::size_t kSize = 200000;
    sim->SendUih(1, Pattern(kSize, 3));
    ASSERT_TRUE(RunUntil([&] { return panels[0]->RxBytes == static_cast<int>(kSize); }));
    engine.reset();
    MuxProtocol = nullptr;
    const Clock::time_point start = Clock::now();
    panels[0].reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(PortPath(0))));
}

// The module's link COM3 leads to a pseudo-terminal that the module holds open.
TEST_F(Bridge, PortNamedLikeTheModulesLinkShowsErrorAndLeavesTheLink)
{
    Rename(1, kModuleCom);
    EXPECT_EQ(panels[1]->VPortName->text().toStdString(), "COM3");
    EXPECT_EQ(panels[1]->VPortStatus->text().toStdString(), "Error");
    EXPECT_EQ(std::filesystem::read_symlink(sim->LinkPath()), sim->SlavePath());
    Connect(0);
    EXPECT_TRUE(engine->IsEstablished(1));
}

// Setup's Apply gives port 1 another name while a client holds it: the panel is told the closing,
// so the DLC and then the multiplexer close as for any closing.
TEST_F(Bridge, RenamingAHeldPortClosesItsDlc)
{
    Connect(0);
    Rename(0, kFirstVirtualCom + 4);
    EXPECT_EQ(panels[0]->HeldOpen, 0);
    EXPECT_EQ(panels[0]->VPortName->text().toStdString(), "COM11");
    EXPECT_EQ(panels[0]->VPortStatus->text().toStdString(), "Idle");
    EXPECT_TRUE(RunUntil([&] { return engine->State == msIdle; }));
    EXPECT_TRUE(RunUntil([&] { return SawFrame(1, modulesim::kDisc); }));
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(PortPath(4))));
}

TEST_F(Bridge, FourClientsCarry64KbEachWayWithoutLoss)
{
    constexpr std::size_t kSize = 65536;
    constexpr std::size_t kPiece = 4096;
    for (int dlci = 1; dlci <= 4; ++dlci)
        sim->SetDlcBehaviour(dlci, modulesim::DlcBehaviour::Sink);
    Bytes up[4];
    Bytes down[4];
    Bytes got[4];
    bool done[4] = {};
    std::vector<std::thread> applications;
    for (int k = 0; k < 4; ++k) {
        Connect(k);
        up[k] = Pattern(kSize, k);
        down[k] = Pattern(kSize, k + 10);
    }
    for (int k = 0; k < 4; ++k)
        applications.emplace_back([&, k] { done[k] = clients[k]->Exchange(up[k], kSize, got[k], 60000); });

    // The module's data goes in pieces, each once the one before has nearly reached the panel.
    std::size_t sent[4] = {};
    const bool carried = RunUntil(
        [&] {
            bool all = true;
            for (int k = 0; k < 4; ++k) {
                const int dlci = k + 1;
                if (sent[k] < kSize && panels[k]->RxBytes + static_cast<int>(kPiece) >= static_cast<int>(sent[k])) {
                    sim->SendUih(dlci, std::span(down[k]).subspan(sent[k], kPiece));
                    sent[k] += kPiece;
                }
                all = all && sim->ReceivedData(dlci).size() >= kSize && panels[k]->RxBytes == static_cast<int>(kSize);
            }
            return all;
        },
        60000);
    for (auto& application : applications)
        application.join();
    EXPECT_TRUE(carried);
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(done[k]) << k;
        EXPECT_EQ(sim->ReceivedData(k + 1), up[k]) << k;
        EXPECT_EQ(got[k], down[k]) << k;
    }
}

// A module that honours RTR, on a line fast enough that the client's stall matters.
class SlowClient : public Bridge {
protected:
    modulesim::Options ModuleOptions() const override
    {
        modulesim::Options options = Bridge::ModuleOptions();
        options.baud = 921600;
        options.honourRtr = true;
        return options;
    }
};

// The client asks for hardware flow control and reads nothing for seconds, far longer than the
// writer thread's ring and the terminal can cover: its RTS drops, the module holds its data, and
// once the client reads, everything comes in order.
TEST_F(SlowClient, WithHardwareFlowControlLosesNothing)
{
    constexpr std::size_t kSize = 400 * 1024;
    constexpr int kStallMs = 3000;  // the client's pause after the module was held back
    clients[0] = std::make_unique<PortClient>(PortPath(0), true);
    ASSERT_TRUE(RunUntil([&] { return engine->IsEstablished(1) && panels[0]->DSROn == 1; }));
    const Bytes down = Pattern(kSize, 7);
    sim->SendUih(1, down);

    const auto rtr = [&] {
        std::vector<bool> seen;
        for (const modulesim::ModemStatus& status : sim->ModemStatusOf(1))
            seen.push_back((status.v24 & modulesim::kV24Rtr) != 0);
        return seen;
    };
    ASSERT_TRUE(RunUntil([&] { return std::ranges::count(rtr(), false) > 0; }));
    RunFor(kStallMs);

    Bytes got;
    std::atomic<bool> read{false};
    std::thread application([&] {
        got = clients[0]->Read(kSize, 60000);
        read = true;
    });
    RunUntil([&] { return read.load(); }, 60000);
    application.join();
    EXPECT_EQ(got.size(), kSize);
    EXPECT_TRUE(got == down);
    const std::vector<bool> seen = rtr();
    const auto off = std::ranges::find(seen, false);
    EXPECT_NE(std::find(off, seen.end(), true), seen.end()) << "RTR on again after it was off";
}

// How the next client comes after one that left its terminal full.
enum class Reopen { AtOnce, AfterTheLinkClosed, Renamed };

// A module that honours RTR at 460800; the first client reads nothing.
class FullTerminal : public Bridge, public ::testing::WithParamInterface<Reopen> {
protected:
    modulesim::Options ModuleOptions() const override
    {
        modulesim::Options options = Bridge::ModuleOptions();
        options.baud = kModuleBaud;
        options.honourRtr = true;
        options.dlcBehaviour = modulesim::DlcBehaviour::Sink;
        return options;
    }
};

// A client without hardware flow control reads nothing while the module sends 120 KB, and closes
// with its terminal full and the writer thread waiting for room. The next client, with CRTSCTS,
// gets all the module sends it: its RTS is worked out from its own terminal.
TEST_P(FullTerminal, TheNextSessionWithHandshakeGetsAllTheModulesData)
{
    constexpr std::size_t kLeft = 120 * 1024;
    constexpr std::size_t kSize = 200 * 1024;
    clients[0] = std::make_unique<PortClient>(PortPath(0));
    ASSERT_TRUE(RunUntil([&] { return engine->IsEstablished(1) && panels[0]->DSROn == 1; }));
    sim->SendUih(1, Pattern(kLeft, 3));
    ASSERT_TRUE(RunUntil([&] { return panels[0]->RxBytes == static_cast<int>(kLeft); }, 60000));
    clients[0]->Close();
    std::filesystem::path path = PortPath(0);
    if (GetParam() == Reopen::AfterTheLinkClosed) {
        ASSERT_TRUE(RunUntil([&] { return engine->State == msIdle; }));
    } else if (GetParam() == Reopen::Renamed) {
        Rename(0, kFirstVirtualCom + 4);
        path = PortPath(4);
    }

    clients[0] = std::make_unique<PortClient>(path, true);
    const Bytes down = Pattern(kSize, 9);
    Bytes got;
    std::atomic<bool> stop{false};
    std::atomic<bool> all{false};
    std::thread application([&] {
        while (!stop && !all) {
            const Bytes piece = clients[0]->Read(65536, 100);
            got.insert(got.end(), piece.begin(), piece.end());
            all = EndsWith(got, down);
        }
    });
    const VPortFiller& filler = *panels[0]->Filler;
    const bool ready = RunUntil([&] {
        return engine->IsEstablished(1) && panels[0]->DSROn == 1 && filler.ReadIndex == filler.WriteIndex;
    });
    if (ready)
        sim->SendUih(1, down);
    const bool carried = ready && RunUntil([&] { return all.load(); }, 60000);
    stop = true;
    application.join();
    EXPECT_TRUE(ready);
    EXPECT_TRUE(carried) << got.size() << " bytes came";
}

INSTANTIATE_TEST_SUITE_P(Reopened, FullTerminal,
                         ::testing::Values(Reopen::AtOnce, Reopen::AfterTheLinkClosed, Reopen::Renamed));

}  // namespace
