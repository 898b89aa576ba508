/*
 * Exercises a ModuleSimulator end to end through a pseudo-terminal. Each test starts a module
 * under a temporary prefix and opens the slave it links as a raw Peer. It then writes AT commands
 * or multiplexer frames and checks the bytes that come back against the simulator's own records of
 * AT commands, frames, data, modem status and control messages. StartModule must run before peer()
 * is used, and calling it again replaces both the module and the peer. Checks for silence come
 * only after a WaitFor has shown that the input was taken, so an answer that is merely late is not
 * mistaken for none.
 */
#include "sim/ModuleSimulator.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/Bytes.h"
#include "tests/support/TempPrefix.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace modulesim {
namespace {

using support::Bytes;
using support::BytesOf;
using support::Join;

// Upper bound for any answer the tests expect; Read returns early once the wanted count has
// arrived.
constexpr int kWaitMs = 2000;
constexpr int kQuietMs = 150;  // long enough for an answer that should not come

// Builds Options from defaults with one change applied, so each test names only the fields it
// cares about.
template <typename Change>
Options With(Change change)
{
    Options options;
    change(options);
    return options;
}

// The engine's end of the line, kept tiny: the slave opened raw, bytes in and out.
class Peer {
public:
    // Opened non-blocking, so Write and Read wait with poll instead of blocking inside the system
    // call.
    explicit Peer(const std::filesystem::path& device)
        : fd_(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        termios settings{};
        if (fd_ != -1 && tcgetattr(fd_, &settings) == 0) {
            // Raw mode keeps the terminal from translating '\r' or echoing, so the bytes seen are
            // the module's bytes.
            cfmakeraw(&settings);
            tcsetattr(fd_, TCSANOW, &settings);
        }
    }
    ~Peer()
    {
        if (fd_ != -1)
            close(fd_);
    }
    bool IsOpen() const { return fd_ != -1; }

    void Write(const Bytes& bytes)
    {
        // Loops because a non-blocking write may take only part of the buffer; when it takes
        // nothing, it waits up to 100 ms for room before trying again.
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto count = write(fd_, bytes.data() + done, bytes.size() - done);
            if (count > 0)
                done += static_cast<std::size_t>(count);
            else
                WaitFd(POLLOUT, 100);
        }
    }
    void Write(const std::string& text) { Write(BytesOf(text)); }

    // Reads until `count` bytes have come or timeoutMs has passed.
    Bytes Read(std::size_t count, int timeoutMs = kWaitMs)
    {
        // One deadline covers the whole read, so many short arrivals cannot stretch it past
        // timeoutMs.
        const auto deadline = Now() + timeoutMs;
        Bytes bytes;
        while (bytes.size() < count) {
            const auto left = deadline - Now();
            if (left <= 0 || !WaitFd(POLLIN, static_cast<int>(left)))
                break;
            std::uint8_t buffer[512];
            // Reads no more than is still wanted, so bytes beyond `count` stay in the line for the
            // next Read.
            const auto got = read(fd_, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (got > 0)
                bytes.insert(bytes.end(), buffer, buffer + got);
        }
        return bytes;
    }
    Bytes ReadExactly(const Bytes& expected) { return Read(expected.size()); }
    // Whatever comes within timeoutMs.
    Bytes Drain(int timeoutMs = kQuietMs) { return Read(1 << 20, timeoutMs); }

private:
    static std::int64_t Now() { return ModuleSimulator::NowMs(); }
    bool WaitFd(short events, int timeoutMs)
    {
        pollfd fd{fd_, events, 0};
        // Returns true only when poll reports the descriptor ready; a timeout or an error both
        // give false.
        return poll(&fd, 1, timeoutMs) == 1;
    }

    int fd_;
};

class SimulatorTest : public ::testing::Test {
protected:
    // The prefix is always overwritten here, so every module lives under this test's temporary
    // root whatever the caller set.
    ModuleSimulator& StartModule(Options options = {})
    {
        options.prefix = prefix_.Root();
        sim_ = std::make_unique<ModuleSimulator>(std::move(options));
        sim_->Start();
        peer_ = std::make_unique<Peer>(sim_->LinkPath());
        EXPECT_TRUE(peer_->IsOpen());
        return *sim_;
    }
    ModuleSimulator& StartMuxModule(Options options = {})
    {
        // Makes the module start in multiplexer mode, skipping the AT dialogue.
        options.python = PythonStart::Immediately;
        return StartModule(std::move(options));
    }
    Peer& peer() { return *peer_; }

    // SABM for a DLCI, and the UA that must come back.
    void OpenDlc(int dlci)
    {
        // 0x3F is a SABM with the poll bit and 0x73 is a UA with the final bit, as the multiplexer
        // control field encodes them.
        peer().Write(BuildFrame(Address(dlci), 0x3F));
        const auto ua = BuildFrame(Address(dlci), 0x73);
        EXPECT_EQ(peer().ReadExactly(ua), ua) << "DLCI " << dlci;
    }

    support::TempPrefix prefix_;
    std::unique_ptr<ModuleSimulator> sim_;
    std::unique_ptr<Peer> peer_;  // goes before the module
};

TEST_F(SimulatorTest, LinksTheSlaveAndRemovesTheLinkAtStop)
{
    // The COM number picks the link name under dosdevices, checked just below.
    auto& sim = StartModule(With([](Options& o) { o.com = 5; }));
    EXPECT_EQ(sim.LinkPath(), prefix_.DosDevices() / "COM5");
    EXPECT_EQ(std::filesystem::read_symlink(sim.LinkPath()), sim.SlavePath());
    EXPECT_TRUE(sim.SlavePath().string().starts_with("/dev/pts/"));
    const auto link = sim.LinkPath();
    sim.Stop();
    // symlink_status is used because the link target could be gone; this checks that the link
    // itself was removed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST_F(SimulatorTest, RefusesANameThatIsNotAStalePtsLink)
{
    // A plain file under the COM name makes Start refuse; a link into /dev/pts that may be stale
    // is then replaced.
    std::filesystem::create_directories(prefix_.DosDevices());
    std::ofstream(prefix_.DosDevices() / "COM3") << "taken";
    ModuleSimulator sim(With([&](Options& o) { o.prefix = prefix_.Root(); }));
    EXPECT_THROW(sim.Start(), std::runtime_error);
    std::filesystem::remove(prefix_.DosDevices() / "COM3");
    prefix_.Link("COM3", "/dev/pts/999");
    EXPECT_NO_THROW(sim.Start());
    EXPECT_EQ(std::filesystem::read_symlink(prefix_.DosDevices() / "COM3"), sim.SlavePath());
}

TEST_F(SimulatorTest, AnswersTheStartUpDialogue)
{
    auto& sim = StartModule();
    // The rule answers ERROR, and the echo still comes before it because echo was switched on by
    // the first command.
    sim.SetAtRule("AT#SELINT=2", {AtAnswer::Error});
    struct Step {
        std::string command;
        std::string answer;
    };
    const std::vector<Step> dialogue = {
        {"ATI3E1V1\r", "\r\nOK\r\n"},  // echo comes on with this command, so not for it
        {"AT&D2&K3&S0I4\r", "AT&D2&K3&S0I4\r\r\nMODEL-X\r\n\r\nOK\r\n"},
        {"AT+IPR=115200\r", "AT+IPR=115200\r\r\nOK\r\n"},
        {"AT#SELINT=2\r", "AT#SELINT=2\r\r\nERROR\r\n"},
        {"AT+CMUX=0\r", "AT+CMUX=0\r\r\nOK\r\n"},
    };
    for (const auto& step : dialogue) {
        peer().Write(step.command);
        EXPECT_EQ(peer().ReadExactly(BytesOf(step.answer)), BytesOf(step.answer)) << step.command;
    }
    // CMUX only switches mode after its OK is queued, so the OK arrives in AT framing before the
    // switch.
    EXPECT_TRUE(sim.WaitForMode(Mode::Mux, kWaitMs));
    EXPECT_EQ(sim.AtCommands(),
              (std::vector<std::string>{"ATI3E1V1", "AT&D2&K3&S0I4", "AT+IPR=115200", "AT#SELINT=2", "AT+CMUX=0"}));
    EXPECT_TRUE(peer().Drain().empty());
}

TEST_F(SimulatorTest, AtRulesSilenceAndRefuse)
{
    auto& sim = StartModule(With([](Options& o) { o.model = "QX-7"; }));
    // Two silent tries: the first two attempts get no answer and the third gets OK.
    sim.SetAtRule("ATI3E1V1", {AtAnswer::Ok, 2});
    for (int attempt = 0; attempt < 2; ++attempt) {
        peer().Write("ATI3E1V1\r");
        // Waits until the module has recorded this attempt, so the Drain that follows really
        // proves there was no answer.
        EXPECT_TRUE(sim.WaitFor([&] { return sim.AtCommands().size() == std::size_t(attempt + 1); }, kWaitMs));
        EXPECT_TRUE(peer().Drain().empty()) << "try " << attempt;
    }
    peer().Write("ATI3E1V1\r");
    // No echo here, although this command turns echo on, because echo reflects the setting that
    // held while the command arrived.
    EXPECT_EQ(peer().ReadExactly(BytesOf("\r\nOK\r\n")), BytesOf("\r\nOK\r\n"));

    // A silenced CMUX gets no OK, and the mode only changes after an OK, so the module stays in AT
    // mode.
    sim.SetAtRule("AT+CMUX=0", {AtAnswer::Silence});
    peer().Write("AT+CMUX=0\r");
    EXPECT_TRUE(sim.WaitForAtCommand("AT+CMUX=0", kWaitMs));
    EXPECT_TRUE(peer().Drain().empty());
    EXPECT_EQ(sim.CurrentMode(), Mode::At);

    // Frames sent to a module in AT mode (a multiplexer that runs on, the close-down of a
    // failed start) are line noise in front of the next command, however long it goes on.
    peer().Write(Join({BuildUih(1, Bytes(3000, 0x55)), {0xF9, 0x03, 0xEF, 0x03, 0xC1, 0x16, 0xF9},
                       BytesOf("AT&D2&K3&S0I4\r")}));
    // Echo is on now that the third ATI3E1V1 set E1, and I4 makes the module print the configured
    // model name.
    const auto answer = BytesOf("AT&D2&K3&S0I4\r\r\nQX-7\r\n\r\nOK\r\n");
    EXPECT_EQ(peer().ReadExactly(answer), answer);
    EXPECT_EQ(sim.AtCommands().back(), "AT&D2&K3&S0I4");
}

TEST_F(SimulatorTest, PythonStartSwitchesAfterPlainAt)
{
    // With AfterAt, the plain "AT" gets OK and switches to multiplexer mode, so the SABM in the
    // same write is parsed as a frame.
    auto& sim = StartModule(With([](Options& o) { o.python = PythonStart::AfterAt; }));
    peer().Write(Join({BytesOf("AT\r"), BuildFrame(0x03, 0x3F)}));
    const auto expected = Join({BytesOf("\r\nOK\r\n"), BuildFrame(0x03, 0x73)});
    EXPECT_EQ(peer().ReadExactly(expected), expected);
    EXPECT_EQ(sim.CurrentMode(), Mode::Mux);
}

TEST_F(SimulatorTest, OpensDlcsAndSendsModemStatusAfterUa)
{
    auto& sim = StartMuxModule();
    peer().Write(Bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9});
    EXPECT_EQ(peer().Read(6), (Bytes{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9}));
    // The modem status after a UA is sent only for data DLCIs, never for the control channel.
    EXPECT_TRUE(peer().Drain().empty()) << "no modem status for DLCI 0";

    peer().Write(Bytes{0xF9, 0x07, 0x3F, 0x01, 0xDE, 0xF9});
    // UA, then MSC command (E3) for DLCI 1 with RTC|RTR|DV|EA.
    const Bytes expected = {0xF9, 0x07, 0x73, 0x01, 0x15, 0xF9, 0xF9, 0x03, 0xEF, 0x09, 0xE3, 0x05, 0x07, 0x8D, 0xFB, 0xF9};
    EXPECT_EQ(peer().ReadExactly(expected), expected);
    EXPECT_TRUE(sim.IsDlcOpen(1));

    // nullopt turns off the modem status after a UA, so OpenDlc sees only the UA.
    sim.SetModemStatusAfterUa(std::nullopt);
    OpenDlc(2);
    EXPECT_TRUE(peer().Drain().empty());

    // A DISC for DLCI 1 gets a UA and closes only that DLC; DLCI 2 stays open.
    peer().Write(Bytes{0xF9, 0x07, 0x53, 0x01, 0x3F, 0xF9});
    EXPECT_EQ(peer().Read(6), (Bytes{0xF9, 0x07, 0x73, 0x01, 0x15, 0xF9}));
    EXPECT_TRUE(sim.WaitForDlcOpen(1, false, kWaitMs));
    EXPECT_TRUE(sim.IsDlcOpen(2));

    // The SABM is still recorded as a frame, but it gets no UA and the DLC stays closed.
    sim.SetSabmAnswered(3, false);
    peer().Write(BuildFrame(Address(3), 0x3F));
    EXPECT_TRUE(sim.WaitForFrame([](const Frame& f) { return f.Dlci() == 3 && f.Kind() == kSabm; }, kWaitMs));
    EXPECT_TRUE(peer().Drain().empty());
    EXPECT_FALSE(sim.IsDlcOpen(3));
}

TEST_F(SimulatorTest, LoopsDataBackInFramesOfAtMostTheChosenSize)
{
    // 100 data bytes per UIH, so the 120-byte block below comes back as 100 plus 20.
    auto& sim = StartMuxModule(With([](Options& o) { o.maxUihData = 100; }));
    sim.SetModemStatusAfterUa(std::nullopt);
    OpenDlc(1);
    // A one-frame UIH carrying "AT", which the data record below confirms; loopback returns it
    // unchanged.
    peer().Write(Bytes{0xF9, 0x07, 0xEF, 0x05, 0x41, 0x54, 0x30, 0xF9});
    EXPECT_EQ(peer().Read(8), (Bytes{0xF9, 0x07, 0xEF, 0x05, 0x41, 0x54, 0x30, 0xF9}));

    const Bytes data(120, 0x5A);
    peer().Write(BuildUih(1, data));
    const auto expected = Join({BuildUih(1, Bytes(100, 0x5A)), BuildUih(1, Bytes(20, 0x5A))});
    EXPECT_EQ(peer().ReadExactly(expected), expected);
    EXPECT_EQ(sim.ReceivedData(1), Join({BytesOf("AT"), data}));

    // Data for a DLC that is not open is recorded, not answered.
    peer().Write(BuildUih(4, BytesOf("late")));
    EXPECT_TRUE(sim.WaitForData(4, "late", kWaitMs));
    EXPECT_TRUE(peer().Drain().empty());
}

TEST_F(SimulatorTest, DlcBehaviours)
{
    auto& sim = StartMuxModule();
    sim.SetModemStatusAfterUa(std::nullopt);
    // One DLC per behaviour: sink on 1, script on 2, AT responder on 3.
    sim.SetDlcBehaviour(1, DlcBehaviour::Sink);
    sim.SetScript(2, {{"ATD*99#\r", "\r\nCONNECT\r\n"}, {"+++", "\r\nNO CARRIER\r\n"}});
    sim.SetDlcBehaviour(3, DlcBehaviour::AtResponder);
    for (int dlci = 1; dlci <= 3; ++dlci)
        OpenDlc(dlci);

    peer().Write(BuildUih(1, BytesOf("into the sink")));
    EXPECT_TRUE(sim.WaitForData(1, "into the sink", kWaitMs));
    EXPECT_TRUE(peer().Drain().empty());

    // The script input builds up across frames, so the first step matches only once the second
    // half arrives.
    peer().Write(BuildUih(2, BytesOf("ATD*9")));
    peer().Write(BuildUih(2, BytesOf("9#\r")));
    EXPECT_EQ(peer().ReadExactly(BuildUih(2, BytesOf("\r\nCONNECT\r\n"))), BuildUih(2, BytesOf("\r\nCONNECT\r\n")));
    peer().Write(BuildUih(2, BytesOf("+++")));
    EXPECT_EQ(peer().ReadExactly(BuildUih(2, BytesOf("\r\nNO CARRIER\r\n"))), BuildUih(2, BytesOf("\r\nNO CARRIER\r\n")));

    // The responder echoes the frame as it came, then answers OK only for the line that starts
    // with "at", in any case; "hello" gets nothing.
    peer().Write(BuildUih(3, BytesOf("hello\rat\r")));
    const auto expected = Join({BuildUih(3, BytesOf("hello\rat\r")), BuildUih(3, BytesOf("\r\nOK\r\n"))});
    EXPECT_EQ(peer().ReadExactly(expected), expected);
}

// An application that quits in the middle of a line leaves it half typed; the next session's
// "AT" is answered all the same, however the session ended.
TEST_F(SimulatorTest, EachSessionOfADlcStartsWithAnEmptyLine)
{
    struct Case {
        const char* what;
        std::function<void()> nextSession;
    };
    // Each case leaves "hello" unfinished on DLCI 1; if that text survived into the next session,
    // the line would read "helloAT" and would get no OK.
    const Case cases[] = {
        {"the DLC closed and opened again",
         [this] {
             peer().Write(BuildFrame(Address(1), kDisc | kPf));
             const auto ua = BuildFrame(Address(1), kUa | kPf);
             EXPECT_EQ(peer().ReadExactly(ua), ua);
             OpenDlc(1);
         }},
        {"the multiplexer closed down and started again",
         [this] {
             // The close-down message on DLCI 0 returns the module to AT mode and closes every
             // DLC.
             peer().Write(Bytes{0xF9, 0x03, 0xEF, 0x03, 0xC1, 0x16, 0xF9});
             EXPECT_TRUE(sim_->WaitForMode(Mode::At, kWaitMs));
             peer().Write("AT+CMUX=0\r");
             // No echo: a module started straight in multiplexer mode keeps the echo it started
             // with.
             EXPECT_EQ(peer().ReadExactly(BytesOf("\r\nOK\r\n")), BytesOf("\r\nOK\r\n"));
             OpenDlc(0);
             OpenDlc(1);
         }},
        {"the DLC opened again without a close", [this] { OpenDlc(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each pass builds a fresh module and peer through StartMuxModule, so the cases do not
        // share state.
        auto& sim = StartMuxModule(With([](Options& o) { o.dlcBehaviour = DlcBehaviour::AtResponder; }));
        sim.SetModemStatusAfterUa(std::nullopt);
        OpenDlc(0);
        OpenDlc(1);
        peer().Write(BuildUih(1, BytesOf("hello")));
        EXPECT_EQ(peer().ReadExactly(BuildUih(1, BytesOf("hello"))), BuildUih(1, BytesOf("hello")));
        c.nextSession();
        peer().Write(BuildUih(1, BytesOf("AT\r")));
        const auto expected = Join({BuildUih(1, BytesOf("AT\r")), BuildUih(1, BytesOf("\r\nOK\r\n"))});
        EXPECT_EQ(peer().ReadExactly(expected), expected);
    }
}

// MSC for DLCI 1 from the engine with RTC|EA (RTR off), then RTC|RTR|EA.
TEST_F(SimulatorTest, HoldsADlcsDataWhileTheEngineHasRtrOff)
{
    const Bytes rtrOff = {0xF9, 0x03, 0xEF, 0x09, 0xE3, 0x05, 0x07, 0x05, 0xFB, 0xF9};
    const Bytes rtrOn = {0xF9, 0x03, 0xEF, 0x09, 0xE3, 0x05, 0x07, 0x0D, 0xFB, 0xF9};
    // The same RTR-off status is run against a module that honours RTR and one that does not.
    for (const bool honour : {true, false}) {
        auto& sim = StartMuxModule(With([&](Options& o) { o.honourRtr = honour; }));
        sim.SetModemStatusAfterUa(std::nullopt);
        OpenDlc(0);
        OpenDlc(1);
        OpenDlc(2);
        peer().Write(rtrOff);
        // Waits for the MSC to be taken before queuing data, so DLCI 1 is already held when "held"
        // is queued.
        ASSERT_TRUE(sim.WaitFor([&] { return sim.ModemStatusOf(1).size() == 1; }, kWaitMs));
        sim.SendUih(1, "held");
        sim.SendUih(2, "free");
        const auto held = BuildUih(1, BytesOf("held"));
        const auto free = BuildUih(2, BytesOf("free"));
        if (honour) {
            EXPECT_EQ(peer().ReadExactly(free), free);
            // Only DLCI 1 is held; DLCI 2 went out, and nothing of DLCI 1 leaks before RTR comes
            // back on.
            EXPECT_TRUE(peer().Drain().empty());
            peer().Write(rtrOn);
            EXPECT_EQ(peer().ReadExactly(held), held);
        } else {
            const auto both = Join({held, free});
            // Without honourRtr, data is framed at once in the order it was queued.
            EXPECT_EQ(peer().ReadExactly(both), both) << "a module that does not honour RTR";
        }
    }
}

// A look at the line that comes late (here the log's reader holds the thread up) finds every
// framed octet due at once; the held data after them still goes, with nothing more to prompt it.
TEST_F(SimulatorTest, HeldDataGoesOnAfterALateLookAtTheLine)
{
    const Bytes rtrOn = {0xF9, 0x03, 0xEF, 0x09, 0xE3, 0x05, 0x07, 0x0D, 0xFB, 0xF9};
    constexpr std::size_t kPiece = 100;
    // Shared so the flag outlives every copy of the log callback held inside the module's options.
    const auto heldUp = std::make_shared<std::atomic<bool>>(false);
    auto& sim = StartMuxModule(With([&](Options& o) {
        o.honourRtr = true;
        o.baud = 4800;          // 10 ms of line, framed ahead, is 4 octets
        o.maxUihData = kPiece;  // a frame takes 221 ms
        o.log = [heldUp](const std::string& line) {
            // exchange makes only the first logged MSC sleep, so the hold happens once while the
            // RTR-on status is being taken.
            if (line.starts_with("<- MSC") && !heldUp->exchange(true))
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
        };
    }));
    sim.SetModemStatusAfterUa(std::nullopt);
    OpenDlc(0);
    OpenDlc(1);
    Bytes data(3 * kPiece);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i);
    sim.SendUih(1, data);
    peer().Write(rtrOn);
    Bytes expected;
    for (std::size_t at = 0; at < data.size(); at += kPiece)
        expected = Join({expected, BuildUih(1, Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + kPiece)))});
    // 10 s covers three frames of about 221 ms each plus the 300 ms hold, with a wide margin.
    EXPECT_TRUE(peer().Read(expected.size(), 10000) == expected);
    EXPECT_TRUE(heldUp->load());
}

TEST_F(SimulatorTest, ControlChannelMessages)
{
    auto& sim = StartMuxModule();
    OpenDlc(0);
    peer().Write(Bytes{0xF9, 0x03, 0xEF, 0x09, 0xE1, 0x05, 0x07, 0x0C, 0xFB, 0xF9});
    peer().Write(Bytes{0xF9, 0x03, 0xEF, 0x0B, 0xE1, 0x07, 0x07, 0x0C, 0x01, 0x18, 0xF9});
    peer().Write(Bytes{0xF9, 0x03, 0xEF, 0x05, 0x41, 0x00, 0xF2, 0xF9});
    // Two modem-status messages and one power-saving message, recorded in that order.
    EXPECT_TRUE(sim.WaitFor([&] { return sim.ControlMessages().size() == 3; }, kWaitMs));
    const auto status = sim.ModemStatusOf(1);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0].v24, 0x0C);
    EXPECT_FALSE(status[0].breakOctet);
    // The second status carried an extra octet, which is recorded as the break octet.
    EXPECT_EQ(status[1].breakOctet, std::optional<std::uint8_t>(0x01));
    EXPECT_EQ(sim.ControlMessages()[2].type, 0x41);
    EXPECT_TRUE(peer().Drain().empty()) << "modem status and power saving get no answer";

    // The engine's keep-alive comes back as a response: address and type with C/R cleared.
    const auto version = BytesOf("KIVARVERSION");
    peer().Write(Join({{0xF9, 0x03, 0xEF, 0x1D, 0x23, 0x19}, version, {0xE0, 0xF9}}));
    // The FCS of a UIH covers only the address, control and length octets, so it is computed from
    // those three alone.
    const auto response = Join({{0xF9, 0x01, 0xEF, 0x1D, 0x21, 0x19}, version, {Fcs(Bytes{0x01, 0xEF, 0x1D}), 0xF9}});
    EXPECT_EQ(peer().ReadExactly(response), response);

    sim.SetAnswerTestCommands(false);
    peer().Write(Join({{0xF9, 0x03, 0xEF, 0x1D, 0x23, 0x19}, version, {0xE0, 0xF9}}));
    // Five messages: the three above and both keep-alives; the second is recorded but gets no
    // answer.
    EXPECT_TRUE(sim.WaitFor([&] { return sim.ControlMessages().size() == 5; }, kWaitMs));
    EXPECT_TRUE(peer().Drain().empty());

    // The module's own test command, and the echo it records.
    sim.SendTestCommand(BytesOf("ping"));
    const auto command = BuildUih(0, Join({{0x23, 0x09}, BytesOf("ping")}));
    EXPECT_EQ(peer().ReadExactly(command), command);
    // The engine's echo is a response on DLCI 0 with C/R cleared in both the address and the type,
    // so the module records it as an echo rather than answering it.
    peer().Write(BuildFrame(0x01, 0xEF, Join({{0x21, 0x09}, BytesOf("ping")})));
    EXPECT_TRUE(sim.WaitFor([&] { return !sim.TestEchoes().empty(); }, kWaitMs));
    EXPECT_EQ(sim.TestEchoes()[0], BytesOf("ping"));

    sim.SendModemStatus(2, kV24Rtr | kEa, false);
    EXPECT_EQ(peer().Read(10), (Bytes{0xF9, 0x03, 0xEF, 0x09, 0xE1, 0x05, 0x0B, 0x09, 0xFB, 0xF9}));
}

TEST_F(SimulatorTest, CloseDownReturnsToAtMode)
{
    auto& sim = StartMuxModule();
    OpenDlc(0);
    peer().Write(Bytes{0xF9, 0x03, 0xEF, 0x03, 0xC1, 0x16, 0xF9});
    EXPECT_TRUE(sim.WaitForMode(Mode::At, kWaitMs));
    // A close-down closes DLCI 0 along with the rest when the mode switches.
    EXPECT_FALSE(sim.IsDlcOpen(0));
    peer().Write("AT\r");
    EXPECT_EQ(peer().Read(6), BytesOf("\r\nOK\r\n"));
}

TEST_F(SimulatorTest, DropsBadFramesAndGoesSilentOnDemand)
{
    auto& sim = StartMuxModule();
    sim.SetModemStatusAfterUa(std::nullopt);
    OpenDlc(1);
    auto bad = BuildUih(1, BytesOf("bad"));
    // The second-to-last octet is the FCS, just before the closing flag; flipping one bit makes
    // the frame fail its check.
    bad[bad.size() - 2] ^= 0x10;
    peer().Write(Join({bad, BuildUih(1, BytesOf("good"))}));
    EXPECT_EQ(peer().ReadExactly(BuildUih(1, BytesOf("good"))), BuildUih(1, BytesOf("good")));
    // The bad frame is counted and dropped, and its data never reaches the record.
    EXPECT_EQ(sim.BadFrames(), 1u);
    EXPECT_EQ(sim.ReceivedData(1), BytesOf("good"));

    // Silent mode still records frames and data but answers nothing: no UA, no loopback.
    sim.SetSilent(true);
    peer().Write(BuildFrame(Address(2), 0x3F));
    peer().Write(BuildUih(1, BytesOf("anyone?")));
    EXPECT_TRUE(sim.WaitForData(1, "anyone?", kWaitMs));
    EXPECT_TRUE(peer().Drain().empty());
    EXPECT_FALSE(sim.IsDlcOpen(2));
}

TEST_F(SimulatorTest, SendsFaultsOnDemand)
{
    auto& sim = StartMuxModule();
    sim.SendRaw(Bytes{0x00, 0xF9, 0x55});
    EXPECT_EQ(peer().Read(3), (Bytes{0x00, 0xF9, 0x55}));

    sim.SendBadFcs(1, BytesOf("x"));
    const auto good = BuildUih(1, BytesOf("x"));
    const auto sent = peer().Read(good.size());
    ASSERT_EQ(sent.size(), good.size());
    // Everything except the FCS and the closing flag matches a correct frame.
    EXPECT_TRUE(std::equal(good.begin(), good.end() - 2, sent.begin()));
    EXPECT_NE(sent[sent.size() - 2], good[good.size() - 2]);

    const auto ua0 = BuildFrame(0x03, 0x73);
    const auto ua1 = BuildFrame(0x07, 0x73);
    sim.SendSharingFlags({ua0, ua1});
    // Two 6-octet frames that share one flag make 11 octets.
    EXPECT_EQ(peer().Read(11), (Bytes{0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9, 0x07, 0x73, 0x01, 0x15, 0xF9}));
    // 3 raw bytes, the bad-FCS frame and the 11 octets of shared-flag frames.
    EXPECT_TRUE(sim.WaitFor([&] { return sim.BytesSent() == 3 + good.size() + 11; }, kWaitMs));
}

TEST_F(SimulatorTest, RecordsEveryByteWithItsTime)
{
    auto& sim = StartModule();
    const auto before = ModuleSimulator::NowMs();
    // "AT" and "\r" are written apart, with a wait between, so at least two timed chunks are
    // recorded.
    peer().Write("AT");
    EXPECT_TRUE(sim.WaitFor([&] { return sim.ReceivedBytes().size() == 2; }, kWaitMs));
    peer().Write("\r");
    EXPECT_TRUE(sim.WaitForAtCommand("AT", kWaitMs));
    const auto chunks = sim.ReceivedChunks();
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_GE(chunks.front().timeMs, before);
    EXPECT_LE(chunks.front().timeMs, chunks.back().timeMs);
    EXPECT_EQ(sim.ReceivedBytes(), BytesOf("AT\r"));
    // Clearing empties the byte record and the AT command list together.
    sim.ClearRecords();
    EXPECT_TRUE(sim.ReceivedBytes().empty());
    EXPECT_TRUE(sim.AtCommands().empty());
}

// 4800 baud: 480 bytes a second each way, so 240 bytes take about half a second.
TEST_F(SimulatorTest, DrainsAndSendsAtTheLineRate)
{
    auto& sim = StartModule(With([](Options& o) { o.baud = 4800; }));
    const Bytes block(240, 'x');
    const auto start = ModuleSimulator::NowMs();
    peer().Write(block);
    ASSERT_TRUE(sim.WaitFor([&] { return sim.ReceivedBytes().size() == block.size(); }, 3000));
    const auto drained = ModuleSimulator::NowMs() - start;
    // 240 octets at 480 a second take 500 ms; the range allows for scheduling delays.
    EXPECT_GE(drained, 400);
    EXPECT_LE(drained, 1200);

    const auto sendStart = ModuleSimulator::NowMs();
    sim.SendRaw(block);
    EXPECT_EQ(peer().Read(block.size(), 3000).size(), block.size());
    const auto sent = ModuleSimulator::NowMs() - sendStart;
    EXPECT_GE(sent, 400);
    EXPECT_LE(sent, 1200);
}

// 4800 baud: 10/4800 s an octet. A lone command reaches the module only once all its octets have
// passed, and the answer then takes its own time back: a line that stood idle has saved nothing up.
TEST_F(SimulatorTest, ALoneCommandAndItsAnswerEachTakeTheirTimeOnTheLine)
{
    // About 2.083 ms per octet.
    constexpr double kMsPerOctet = 10 * 1000.0 / 4800;
    auto& sim = StartModule(With([](Options& o) { o.baud = 4800; }));
    const Bytes command = BytesOf("ATI3E1V1\r");
    const Bytes answer = BytesOf("\r\nOK\r\n");
    const auto start = ModuleSimulator::NowMs();
    peer().Write(command);
    EXPECT_EQ(peer().ReadExactly(answer), answer);
    const auto answered = ModuleSimulator::NowMs();
    ASSERT_FALSE(sim.ReceivedChunks().empty());
    // 9 command octets give at least 18 ms before the last chunk is recorded.
    EXPECT_GE(sim.ReceivedChunks().back().timeMs - start, static_cast<std::int64_t>(static_cast<double>(command.size()) * kMsPerOctet));
    // 15 octets in all, command plus answer, give at least 31 ms.
    EXPECT_GE(answered - start, static_cast<std::int64_t>(static_cast<double>(command.size() + answer.size()) * kMsPerOctet));
}

TEST_F(SimulatorTest, KeepsItsModeWhileThePortIsClosed)
{
    auto& sim = StartMuxModule();
    OpenDlc(0);
    // Closing the peer leaves the module running, still in multiplexer mode with DLCI 0 open.
    peer_.reset();
    const auto before = sim.BytesSent();
    sim.SendUih(0, Bytes{0xE3, 0x05, 0x07, 0x8D});  // waits in the line for the next opener
    // The UA may be counted only after the peer has read it, so the count can pass before + 10.
    ASSERT_TRUE(sim.WaitFor([&] { return sim.BytesSent() >= before + 10; }, kWaitMs));
    peer_ = std::make_unique<Peer>(sim.LinkPath());
    EXPECT_EQ(peer().Read(10), BuildUih(0, Bytes{0xE3, 0x05, 0x07, 0x8D}));
    OpenDlc(1);
    // Reopening the port does not reset the mode: DLCI 1 opens as a multiplexer DLC.
    EXPECT_EQ(sim.CurrentMode(), Mode::Mux);
}

}  // namespace
}  // namespace modulesim
