#pragma once

// What the engine's tests share: frames as the module receives them, an engine whose thread the
// test drives, recording port panels, and the fixtures of the held engine.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mux/CmuxProto.h"
#include "platform/Mutex.h"
#include "sim/ModuleSimulator.h"
#include "tests/serial/RecordingDevice.h"
#include "tests/support/Bytes.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/TempPrefix.h"
#include "tests/support/Wait.h"

namespace enginetest {

using support::Bytes;
using support::BytesOf;
using support::Join;
using support::RecordingLog;
using support::TempPrefix;
using support::WaitUntil;

// Frames as the module must receive them.
inline const Bytes kSabm0 = {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9};
inline const Bytes kSabm1 = {0xF9, 0x07, 0x3F, 0x01, 0xDE, 0xF9};
inline const Bytes kDisc1 = {0xF9, 0x07, 0x53, 0x01, 0x3F, 0xF9};
inline const Bytes kCloseDown = {0xF9, 0x03, 0xEF, 0x03, 0xC1, 0x16, 0xF9};
inline const Bytes kPowerSavingEnter = {0xF9, 0x03, 0xEF, 0x05, 0x41, 0x00, 0xF2, 0xF9};
// F9 03 EF 1D 23 19 "KIVARVERSION" E0 F9
inline const Bytes kTestCommand = Join({{0xF9, 0x03, 0xEF, 0x1D, 0x23, 0x19}, BytesOf("KIVARVERSION"), {0xE0, 0xF9}});

// MSC for DLCI 1 with v, and with a break octet.
inline Bytes ModemStatus1(std::uint8_t v)
{
    return {0xF9, 0x03, 0xEF, 0x09, 0xE1, 0x05, 0x07, v, 0xFB, 0xF9};
}
inline Bytes Break1(std::uint8_t v)
{
    return {0xF9, 0x03, 0xEF, 0x0B, 0xE1, 0x07, 0x07, v, 0x01, 0x18, 0xF9};
}

// A port panel that records what the engine tells it.
struct RecordingPanel {
    struct Signal {
        SignalKind kind;
        int on;
        bool operator==(const Signal&) const = default;
    };

    int OnData(const std::uint8_t* data, int length)
    {
        MutexLock lock(mutex);
        received.insert(received.end(), data, data + length);
        return 0;
    }
    void OnSignal(SignalKind kind, std::uint8_t on)
    {
        MutexLock lock(mutex);
        signals.push_back({kind, on});
    }
    void OnReady(std::uint8_t grant)
    {
        MutexLock lock(mutex);
        readies.push_back(grant);
    }
    void OnLink(std::uint8_t up)
    {
        MutexLock lock(mutex);
        links.push_back(up);
    }
    void Attach(MuxHandlers& handlers)
    {
        handlers.OnData = Bound<int(const std::uint8_t*, int)>::Of<&RecordingPanel::OnData>(this);
        handlers.OnSignal = Bound<void(SignalKind, std::uint8_t)>::Of<&RecordingPanel::OnSignal>(this);
        handlers.OnReady = Bound<void(std::uint8_t)>::Of<&RecordingPanel::OnReady>(this);
        handlers.OnLink = Bound<void(std::uint8_t)>::Of<&RecordingPanel::OnLink>(this);
    }
    std::vector<int> Links()
    {
        MutexLock lock(mutex);
        return {links.begin(), links.end()};
    }
    std::vector<Signal> Signals()
    {
        MutexLock lock(mutex);
        return signals;
    }
    std::size_t Readies()
    {
        MutexLock lock(mutex);
        return readies.size();
    }
    std::size_t ReceivedSize()
    {
        MutexLock lock(mutex);
        return received.size();
    }
    Bytes Received()
    {
        MutexLock lock(mutex);
        return received;
    }

    Mutex mutex;
    Bytes received GUARDED_BY(mutex);
    std::vector<Signal> signals GUARDED_BY(mutex);
    std::vector<std::uint8_t> readies GUARDED_BY(mutex);
    std::vector<std::uint8_t> links GUARDED_BY(mutex);
};

// A panel whose application sends as fast as the engine's answers and grants let it.
class FeedingPanel : public RecordingPanel {
public:
    void OnReady(std::uint8_t) { grants.fetch_add(1); }
    void Attach(MuxHandlers& handlers)
    {
        RecordingPanel::Attach(handlers);
        handlers.OnReady = Bound<void(std::uint8_t)>::Of<&FeedingPanel::OnReady>(this);
    }

    // Hands the engine up to `count` bytes unless its last answer stopped the application and
    // no grant has come since; returns the number handed over.
    int Offer(CMuxProtocol& engine, int dlci, const std::uint8_t* data, int count)
    {
        if (stopped_ && grants.load() == grantsAtStop_)
            return 0;
        stopped_ = !engine.PortWrite(dlci, data, count, 0);
        grantsAtStop_ = grants.load();
        return count;
    }

    std::atomic<int> grants{0};

private:
    bool stopped_ = false;
    int grantsAtStop_ = 0;
};

// An engine whose thread never runs: the test calls Tick and TransmitPass itself. The module
// ports it opens record their line calls and take their output queue from `line`.
class SteppedEngine : public CMuxProtocol {
public:
    explicit SteppedEngine(LogTarget* form) : CMuxProtocol(form, EngineThread::Hold) {}

    using CMuxProtocol::Baud;
    using CMuxProtocol::Channels;
    using CMuxProtocol::KeepAliveStep;
    using CMuxProtocol::OnUa;
    using CMuxProtocol::OnUih;
    using CMuxProtocol::QueueBelow;
    using CMuxProtocol::RetryCount;
    using CMuxProtocol::SabmTimer;
    using CMuxProtocol::StepChannel;
    using CMuxProtocol::TearDown;
    using CMuxProtocol::TestMisses;
    using CMuxProtocol::Tick;
    using CMuxProtocol::TransmitPass;

    // Puts a DLC straight into a state, its ring empty at the given index.
    void Place(int dlci, ChannelState state, std::uint32_t his = 0x0D, int ringIndex = 0)
    {
        MuxChannel& channel = Channels[dlci];
        channel.State.store(state);
        channel.HisModemStatus.store(his);
        channel.TxRead.store(ringIndex);
        channel.TxWrite.store(ringIndex);
    }
    int Fill(int dlci) const { return SpscRing<kTxRingSize>::Fill(Channels[dlci].TxRead, Channels[dlci].TxWrite); }

    const std::shared_ptr<serialtest::LineRecord> line = std::make_shared<serialtest::LineRecord>();

protected:
    std::unique_ptr<SerialDevice> MakeSerialDevice() override
    {
        return std::make_unique<serialtest::RecordingDevice>(line);
    }
};

constexpr int kComNumber = 5;

// A held engine against a silent simulated module on COM5 that only records what it receives;
// the module's answers are handed to the engine's frame handlers directly or sent by the test.
class SteppedEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        modulesim::Options options;
        options.prefix = prefix.Root();
        options.com = kComNumber;
        sim = std::make_unique<modulesim::ModuleSimulator>(options);
        sim->Start();
        sim->SetSilent(true);
        engine = std::make_unique<SteppedEngine>(&log);
        for (int dlci = 1; dlci <= 4; ++dlci)
            panels[dlci].Attach(engine->Handlers[dlci]);
        TxCursor.store(1);
    }
    void TearDown() override
    {
        engine.reset();
        sim->Stop();
    }

    // The bytes the module received since the last call must be exactly these.
    void ExpectWire(const Bytes& expected)
    {
        const bool arrived = WaitUntil([&] { return sim->ReceivedBytes().size() >= mark + expected.size(); });
        const Bytes all = sim->ReceivedBytes();
        const Bytes fresh(all.begin() + static_cast<long>(mark), all.end());
        mark = all.size();
        EXPECT_TRUE(arrived);
        EXPECT_EQ(fresh, expected);
    }
    void ExpectWire(const std::string& text) { ExpectWire(BytesOf(text)); }
    void ExpectQuiet()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(sim->ReceivedBytes().size(), mark);
    }

    void StartPython()
    {
        StartPythonAt(115200);
    }
    void StartPythonAt(std::uint32_t baud)
    {
        ASSERT_EQ(engine->Start(kComNumber, baud, true), 0);
        ExpectWire(Join({BytesOf("AT\r"), kSabm0}));
        sim->SetMode(modulesim::Mode::Mux);  // so that it decodes what follows
    }
    void StartRunning()
    {
        StartPython();
        engine->OnUa(0);
        ASSERT_EQ(engine->State.load(), msMuxRunning);
    }
    // A running multiplexer with DLCI 1 established and the module ready to receive on it.
    void StartWithDlc1()
    {
        StartRunning();
        EstablishDlc1();
        engine->Channels[1].HisModemStatus.store(0x0D);
    }
    // Opens DLCI 1 and answers its SABM; the module has not yet said that it is ready.
    void EstablishDlc1()
    {
        engine->RequestOpen(1);
        engine->Tick(10);
        ExpectWire(kSabm1);
        engine->OnUa(1);
        ExpectWire(ModemStatus1(0));
    }
    // Ticks without time passing until the AT dialogue has moved on from `step`.
    void TickUntilStepLeaves(MuxStep step)
    {
        EXPECT_TRUE(WaitUntil([&] {
            engine->Tick(0);
            return engine->Step.load() != step;
        }));
    }

    TempPrefix prefix;
    RecordingLog log;
    std::unique_ptr<modulesim::ModuleSimulator> sim;
    std::unique_ptr<SteppedEngine> engine;
    RecordingPanel panels[5];
    std::size_t mark = 0;
};

// The AT start-up dialogue, answered by the test through the simulated module.
class AtDialogueTest : public SteppedEngineTest {
protected:
    void StartAt()
    {
        ASSERT_EQ(engine->Start(kComNumber, 115200, false), 0);
        ExpectWire("ATI3E1V1\r");
        EXPECT_EQ(engine->State.load(), msAtStartup);
        EXPECT_EQ(engine->Step.load(), stAtIdentify);
    }
    // The module echoes the command and answers.
    void Answer(MuxStep step, const std::string& command, const std::string& answer)
    {
        sim->SendText(command + answer);
        TickUntilStepLeaves(step);
    }
};

}  // namespace enginetest
