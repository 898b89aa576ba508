// The bridge end to end: clients on the virtual ports, the panels with their real controls, the
// engine and the simulated module on a pseudo-terminal.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QWidget>
#include <gtest/gtest.h>

#include "PortClient.h"
#include "VPortTestSupport.h"
#include "mux/CmuxProto.h"
#include "platform/Prefix.h"
#include "sim/ModuleSimulator.h"
#include "vport/VPortStat.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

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

Bytes Of(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

bool Contains(const Bytes& all, const Bytes& part)
{
    return std::search(all.begin(), all.end(), part.begin(), part.end()) != all.end();
}

// Plays the main window's part: owns the engine and four panels bound to it, and ticks the
// panels and starts the engine as its status timer does.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vport-e2e-XXXXXX";
        prefixPath = ::mkdtemp(pattern);
        ::setenv("ARDEVO_PREFIX", prefixPath.c_str(), 1);

        modulesim::Options options;
        options.prefix = prefixPath;
        options.com = kModuleCom;
        options.dlcBehaviour = modulesim::DlcBehaviour::AtResponder;
        sim = std::make_unique<modulesim::ModuleSimulator>(options);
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
        std::filesystem::remove_all(prefixPath);
    }

    void AddPanel(int k)
    {
        const int dlci = k + 1;
        combos[k].addItem(QStringLiteral("COM%1").arg(kFirstVirtualCom + k));
        panels[k] = std::make_unique<TVPortStatus>(&host, &log, k);
        TVPortStatus* panel = panels[k].get();
        panel->SetupCombo = &combos[k];
        panel->Dlci = dlci;
        MuxHandlers& handlers = engine->Handlers[dlci];
        handlers.OnData = decltype(handlers.OnData)::Of<&TVPortStatus::OnMuxData>(panel);
        handlers.OnSignal = decltype(handlers.OnSignal)::Of<&TVPortStatus::OnMuxSignal>(panel);
        handlers.OnReady = decltype(handlers.OnReady)::Of<&TVPortStatus::GrantClearToSend>(panel);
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
                if (panel->HeldOpen != 0) {
                    engine->Start(kModuleCom, kModuleBaud, false);
                    break;
                }
            }
        }
    }

    // Runs the main thread's events and the ticks until done() holds or timeoutMs passed.
    bool RunUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (Clock::now() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (Clock::now() >= nextTick) {
                Tick();
                nextTick = Clock::now() + kTickPeriod;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    void RunFor(int ms)
    {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
        RunUntil([&] { return Clock::now() >= end; }, ms + 1000);
    }

    std::filesystem::path PortPath(int k) const { return prefix::ComEntry(kFirstVirtualCom + k); }

    // Opens port k and waits until its DLC is up and the module's modem status has come.
    PortClient& Connect(int k)
    {
        clients[k] = std::make_unique<PortClient>(PortPath(k));
        const int dlci = k + 1;
        EXPECT_TRUE(RunUntil([&] { return engine->IsEstablished(dlci) && panels[k]->DSROn == 1; })) << k;
        return *clients[k];
    }

    std::filesystem::path prefixPath;
    RecordingLog log;
    std::unique_ptr<modulesim::ModuleSimulator> sim;
    std::unique_ptr<CMuxProtocol> engine;
    QComboBox combos[4];
    QWidget host;  // never shown, so that nothing is painted
    std::unique_ptr<TVPortStatus> panels[4];
    std::unique_ptr<PortClient> clients[4];
    Clock::time_point nextTick = Clock::now();
};

TEST_F(Bridge, ClientCommandReachesTheModuleAndTheAnswerComesBack)
{
    PortClient& client = Connect(0);
    EXPECT_EQ(panels[0]->VPortStatus->text().toStdString(), "Opened");
    EXPECT_EQ(panels[0]->HeldOpen, 1);

    bool answered = false;
    std::thread application([&] {
        answered = client.Write("AT\r") && client.Read(9, kWaitMs) == Of("AT\r\r\nOK\r\n");
    });
    RunUntil([&] { return sim->ReceivedData(1) == Of("AT\r") && panels[0]->RxBytes == 9; });
    application.join();
    EXPECT_TRUE(answered);
    const auto uih = sim->WaitForFrame(
        [](const modulesim::Frame& frame) { return frame.Dlci() == 1 && frame.Kind() == modulesim::kUih; }, 0);
    ASSERT_TRUE(uih.has_value());
    EXPECT_EQ(uih->wire, modulesim::BuildUih(1, Of("AT\r")));
    EXPECT_EQ(panels[0]->TxBytes, 3);
}

TEST_F(Bridge, ModuleStatusBitsReachThePanelsLines)
{
    Connect(1);
    EXPECT_EQ(panels[1]->DCDOn, 1);  // the module's status after its UA carries DV
    EXPECT_EQ(panels[1]->RIOn, 0);
    sim->SendModemStatus(2, modulesim::kV24Rtr | modulesim::kV24Ic | modulesim::kEa);
    EXPECT_TRUE(RunUntil([&] { return panels[1]->RIOn == 1; }));
    EXPECT_EQ(panels[1]->DCDOn, 0);
    EXPECT_EQ(panels[1]->DSROn, 0);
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
    EXPECT_FALSE(Contains(sim->ReceivedData(1), Of("+")));
}

TEST_F(Bridge, ClosingTheLastClientDisconnectsAndClosesDown)
{
    Connect(0);
    clients[0]->Close();
    EXPECT_TRUE(RunUntil([&] { return engine->State == msIdle; }));
    EXPECT_EQ(panels[0]->HeldOpen, 0);
    EXPECT_EQ(panels[0]->VPortStatus->text().toStdString(), "Idle");
    bool disc = false;
    for (const modulesim::Frame& frame : sim->Frames())
        disc = disc || (frame.Dlci() == 1 && frame.Kind() == modulesim::kDisc);
    EXPECT_TRUE(disc);
    bool closeDown = false;
    for (const modulesim::ControlMessage& message : sim->ControlMessages())
        closeDown = closeDown || (message.type & ~modulesim::kCr) == modulesim::kMsgCloseDown;
    EXPECT_TRUE(closeDown);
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

}  // namespace
