/*
 * Tests SerialPort against a pseudo-terminal that plays the module: the fixture links
 * dosdevices/COM5 to its slave, writes to and reads from the master as the module, and reads the
 * line settings back through a slave descriptor of its own. Ports opened by OpenModule use a
 * RecordingDevice that shares line_ with the test, which holds the line changes and the reader and
 * writer thread ids used to tell when a thread is blocked. Received bytes go to a ReceiveHandler
 * while one is set, and to a ring read by ReadReceived otherwise. Writes go between Lock and
 * Unlock. Close must wake a blocked reader or writer, wait for a delivery or lock in progress, and
 * restore the line settings.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mux/serial.h"
#include "platform/Diagnostics.h"
#include "platform/Mutex.h"
#include "platform/TtyDevice.h"
#include "platform/UniqueFd.h"
#include "platform/ComName.h"
#include "tests/serial/RecordingDevice.h"
#include "tests/support/CapturedStderr.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/TempPrefix.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::WaitUntil;

// The COM number that SetUp links to the pseudo-terminal's slave.
constexpr int kModuleCom = 5;
constexpr auto kPatience = std::chrono::milliseconds(support::kPatienceMs);
constexpr auto kQuiet = 20ms;   // how long a test watches for something that must not happen
// WaitUntilReaderWaits compares the reader's poll timeout with this, so it must equal the port's
// first-byte wait.
constexpr int kFirstByteTimeoutMs = 10000;  // the reader's wait for the first byte of a read
// Close waits for nothing but the reader's wake-up: far below the reader's wait for a first byte,
// with room for a busy machine.
constexpr auto kPromptClose = 2000ms;

std::string Text(const std::uint8_t* data, std::size_t length)
{
    return std::string(reinterpret_cast<const char*>(data), length);
}

const std::uint8_t* Bytes(const std::string& text)
{
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Bytes cycle through 0 to 250, so Pattern(3, 250) is 250, 0, 1. Since 251 divides no power of
// two, a lost or repeated block of 256 or 4096 bytes changes the text.
std::string Pattern(std::size_t length, std::size_t seed = 0)
{
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i + seed) % 251);
    return bytes;
}

// Stands for the engine's frame receiver: records what the reader hands over.
class Receiver {
public:
    // Called on the port's reader thread; appends and wakes every waiter.
    void OnData(const std::uint8_t* data, int length)
    {
        MutexLock lock(mutex_);
        received_ += Text(data, static_cast<std::size_t>(length));
        changed_.NotifyAll();
    }
    // The length is cumulative, so WaitFor(10) after hello waits for five more bytes. It answers
    // false when kPatience runs out first.
    bool WaitFor(std::size_t length)
    {
        MutexLock lock(mutex_);
        return changed_.WaitFor(mutex_, kPatience, [&]() REQUIRES(mutex_) { return received_.size() >= length; });
    }
    std::string Received()
    {
        MutexLock lock(mutex_);
        return received_;
    }
    // Binds OnData to this object.
    SerialPort::ReceiveHandler Handler() { return SerialPort::ReceiveHandler::Of<&Receiver::OnData>(this); }

private:
    Mutex mutex_;
    CondVar changed_;
    std::string received_ GUARDED_BY(mutex_);
};

// A prefix of its own with a pseudo-terminal as the module: the test holds the master and a
// slave descriptor of its own (to read the line settings back); dosdevices/COM5 is the slave.
class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(module_.master.IsOpen());
        // Opened non-blocking so open does not wait, and with O_NOCTTY so the test does not take
        // the slave as its controlling terminal.
        slave_.Reset(::open(module_.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(slave_.IsOpen());
        // Raw from the start, so that bytes sent before the port opens are not echoed.
        termios raw{};
        ::tcgetattr(slave_.Get(), &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_.Get(), TCSANOW, &raw);
        // dosdevices/COM5 now leads to the slave that the port will open.
        prefix_.Link(com::Name(kModuleCom), module_.slave);
    }

    // The module's port on a device that passes every call on to the tty and records them.
    SerialPort* OpenModule(int dtrMode = 2, std::uint32_t baud = 115200)
    {
        // Open answers false on success and true on failure, as the setters do.
        auto* port = new SerialPort(&log_, std::make_unique<serialtest::RecordingDevice>(line_), modemLineRefusals_);
        EXPECT_FALSE(port->Open(kModuleCom, baud, dtrMode));
        return port;
    }

    // Until the reader has handed on this many bytes, to the handler or the ring.
    bool WaitUntilReaderHasHandedOn(std::size_t bytes) const
    {
        // handedOn counts a read's bytes only once the reader is back for its next read, so
        // reaching the total means every earlier read has been delivered.
        return WaitUntil([&] { return line_->handedOn.load() >= bytes; });
    }

    // Until the reader waits in a read for bytes that have not come.
    bool WaitUntilReaderWaits() const
    {
        // The reader's poll timeout equals the first-byte wait only while it is blocked with
        // nothing pending.
        return WaitUntil([&] { return support::PollTimeoutOf(line_->reader) == kFirstByteTimeoutMs; });
    }

    void SendFromModule(const std::string& bytes)
    {
        ASSERT_EQ(::write(module_.master.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // What the module has received, once length bytes are there or the patience runs out.
    std::string ReceiveAtModule(std::size_t length)
    {
        // Drains the master in 10 ms polls and returns whatever came, which may be short if
        // patience ran out.
        std::string received;
        WaitUntil([&] {
            pollfd ready{module_.master.Get(), POLLIN, 0};
            if (::poll(&ready, 1, 10) == 1) {
                char chunk[4096];
                const ssize_t got = ::read(module_.master.Get(), chunk, sizeof chunk);
                if (got > 0)
                    received.append(chunk, static_cast<std::size_t>(got));
            }
            return received.size() >= length;
        });
        return received;
    }

    bool ModuleHasSentNothing() const
    {
        pollfd ready{module_.master.Get(), POLLIN, 0};
        // Nothing readable within 20 ms.
        return ::poll(&ready, 1, 20) == 0;
    }

    std::string ReadRing(SerialPort& port, std::size_t length)
    {
        std::string taken;
        WaitUntil([&] {
            std::uint8_t chunk[2000];
            // Asks only for the bytes still missing, so anything past length stays in the ring;
            // for length 4 it asks for at most 4.
            const int got = port.ReadReceived(chunk, static_cast<int>(std::min(sizeof chunk, length - taken.size())));
            taken += Text(chunk, static_cast<std::size_t>(got));
            return taken.size() >= length;
        });
        return taken;
    }

    termios LineSettings() const
    {
        // Read through the test's own slave, so it shows what the port left on the line.
        termios settings{};
        ::tcgetattr(slave_.Get(), &settings);
        return settings;
    }

    support::TempPrefix prefix_;
    support::PseudoTerminal module_;  // its slave is dosdevices/COM5
    UniqueFd slave_;
    // Starts at level 2; tests that move large amounts of data lower it to 0.
    support::RecordingLog log_{2};
    DiagnosticOnce modemLineRefusals_;
    // Every RecordingDevice that OpenModule makes records into this same object.
    const std::shared_ptr<serialtest::LineRecord> line_ = std::make_shared<serialtest::LineRecord>();
};

// Measures one call on the steady clock.
template <typename Call>
Clock::duration TimeOf(Call call)
{
    const auto start = Clock::now();
    call();
    return Clock::now() - start;
}

// On each failing Open the port stays closed. Afterwards SetBaud answers true, the mode setters
// answer false, the write sends nothing, the ring stays empty and Close returns promptly.
TEST_F(SerialPortTest, OpenFailsWithoutAUsableTtyAndTheClosedPortDoesNothing)
{
    const std::filesystem::path plainFile = prefix_.Root() / "not-a-tty";
    std::ofstream(plainFile) << "x";
    prefix_.Link("COM6", plainFile);
    prefix_.Link("COM8", prefix_.Root() / "gone");

    struct Case {
        const char* what;
        int com;
    };
    // COM7 has no entry, COM6 leads to a plain file, COM8 leads to a path that does not exist, and
    // -1 is no valid number.
    for (const Case& c : {Case{"no entry", 7}, Case{"not a tty", 6}, Case{"dangling link", 8}, Case{"bad number", -1}}) {
        SCOPED_TRACE(c.what);
        auto* port = new SerialPort(&log_, std::make_unique<TtyDevice>(), modemLineRefusals_);
        EXPECT_TRUE(port->Open(c.com, 115200, 2));

        EXPECT_EQ(port->OutQueueCount(), 0u);
        EXPECT_TRUE(port->SetBaud(9600));
        EXPECT_FALSE(port->SetPlainMode());
        EXPECT_FALSE(port->SetHardwareFlow());
        port->SetRts(false);
        port->Lock();
        port->Write(Bytes("AT\r"), 3);
        port->Unlock();
        std::uint8_t none[4];
        EXPECT_EQ(port->ReadReceived(none, sizeof none), 0);

        EXPECT_LT(TimeOf([&] { port->Close(); }), kPromptClose);
    }
}

TEST_F(SerialPortTest, APortInUseCannotBeOpenedAgainUntilClosed)
{
    SerialPort* first = OpenModule();
    auto* second = new SerialPort(&log_, std::make_unique<TtyDevice>(), modemLineRefusals_);
    // While the first port holds the tty, a second Open of the same COM fails; once it is closed,
    // a new port opens it.
    EXPECT_TRUE(second->Open(kModuleCom, 115200, 2));
    second->Close();
    first->Close();

    SerialPort* third = OpenModule();
    third->Close();
}

TEST_F(SerialPortTest, WritesReachTheModuleAndAreLoggedEvenWhenEmpty)
{
    SerialPort* port = OpenModule();
    port->Lock();
    port->Write(Bytes("AT\r"), 3);
    // A zero-length write sends nothing but is still logged, with no count.
    port->Write(Bytes("ignored"), 0);
    port->Unlock();
    EXPECT_EQ(ReceiveAtModule(3), "AT\r");
    EXPECT_TRUE(ModuleHasSentNothing());

    // At level 1 the count is logged but the bytes are not, giving "Serial   s->m 2 ".
    log_.level = 1;
    port->Lock();
    port->Write(Bytes("AB"), 2);
    port->Unlock();
    EXPECT_EQ(ReceiveAtModule(2), "AB");
    port->Close();

    EXPECT_EQ(log_.LinesStarting("Serial   s->m"),
              (std::vector<std::string>{"Serial   s->m 3 AT\r", "Serial   s->m", "Serial   s->m 2 "}));
}

TEST_F(SerialPortTest, AWriteLargerThanTheLineTakesGoesOutWholeAndInOrder)
{
    // Level 0 keeps 200000 bytes out of the log.
    log_.level = 0;
    SerialPort* port = OpenModule();
    const std::string big = Pattern(200000);
    // The write runs on its own thread because it blocks until the module reads, which
    // ReceiveAtModule does meanwhile.
    std::thread writer([&] {
        port->Lock();
        port->Write(Bytes(big), static_cast<int>(big.size()));
        port->Unlock();
    });
    const std::string received = ReceiveAtModule(big.size());
    writer.join();
    port->Close();
    // Compared with == so that a mismatch prints sizes, not the bytes.
    EXPECT_TRUE(received == big) << received.size() << " of " << big.size() << " bytes";
}

TEST_F(SerialPortTest, ReadsGoToTheHandlerWhileSetAndToTheRingOtherwise)
{
    Receiver receiver;
    SerialPort* port = OpenModule();
    port->SetReceiveHandler(receiver.Handler());
    SendFromModule("hello");
    ASSERT_TRUE(receiver.WaitFor(5));

    // An empty handler sends later reads to the ring.
    port->SetReceiveHandler({});
    SendFromModule("OK\r\n");
    EXPECT_EQ(ReadRing(*port, 4), "OK\r\n");

    port->SetReceiveHandler(receiver.Handler());
    SendFromModule("again");
    ASSERT_TRUE(receiver.WaitFor(10));
    std::uint8_t none[4];
    // Bytes handed to the handler never enter the ring.
    EXPECT_EQ(port->ReadReceived(none, sizeof none), 0);
    port->Close();
    EXPECT_EQ(receiver.Received(), "helloagain");
}

TEST_F(SerialPortTest, TheRingKeepsTheFirst999BytesInOrderAcrossItsWrap)
{
    log_.level = 0;
    SerialPort* port = OpenModule();
    std::uint8_t none[4];
    EXPECT_EQ(port->ReadReceived(none, sizeof none), 0);

    // Moves both indices to place 500 first, so that the 999 bytes wrap from place 999 to 0.
    const std::string lead = Pattern(500, 7);
    SendFromModule(lead);
    // Reading all 500 back empties the ring, with both indices at place 500.
    ASSERT_EQ(ReadRing(*port, lead.size()), lead);

    const std::string burst = Pattern(1200);
    SendFromModule(burst);
    ASSERT_TRUE(WaitUntilReaderHasHandedOn(lead.size() + burst.size()));
    std::uint8_t ring[2000];
    // Once the ring holds 999 bytes, later bytes are dropped and the oldest are kept: 999 of the
    // 1200 remain, and the last 201 are gone.
    const int kept = port->ReadReceived(ring, sizeof ring);
    EXPECT_EQ(kept, 999);
    EXPECT_TRUE(Text(ring, static_cast<std::size_t>(kept)) == burst.substr(0, 999));
    EXPECT_EQ(port->ReadReceived(none, sizeof none), 0);
    port->Close();
}

TEST_F(SerialPortTest, OnlyReadsThatFindBytesWaitingAreLogged)
{
    // Sent before the port opens: the first read finds them at once.
    SendFromModule("RING");
    SerialPort* port = OpenModule();
    // RING waited on the master before Open, so the first read found it at once and logged it.
    EXPECT_EQ(ReadRing(*port, 4), "RING");

    // Sent while the reader waits: delivered, not logged.
    ASSERT_TRUE(WaitUntilReaderWaits());
    SendFromModule("x");
    EXPECT_EQ(ReadRing(*port, 1), "x");
    port->Close();

    EXPECT_EQ(log_.LinesStarting("Serial   m->s"), std::vector<std::string>{"Serial   m->s 4 RING"});
}

TEST_F(SerialPortTest, CloseDuringAPendingReadReturnsAtOnceAndNothingIsDeliveredAfter)
{
    // Taken before Open, to compare with the settings after Close.
    const termios before = LineSettings();
    Receiver receiver;
    SerialPort* port = OpenModule();
    port->SetReceiveHandler(receiver.Handler());
    SendFromModule("a");
    ASSERT_TRUE(receiver.WaitFor(1));
    // The reader sits in its 10 s wait, so a prompt Close shows that it was woken and not left to
    // time out.
    ASSERT_TRUE(WaitUntilReaderWaits());

    EXPECT_LT(TimeOf([&] { port->Close(); }), kPromptClose);
    // The reader has ended with Close: nothing can be waited for but the quiet.
    SendFromModule("b");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(receiver.Received(), "a");

    const termios after = LineSettings();
    // Close puts the control, input and local flags back as they were before Open.
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(SerialPortTest, CloseWaitsForTheDeliveryInProgress)
{
    // Lets the test hold the reader inside the handler and release it later.
    struct Gate {
        Mutex mutex;
        CondVar changed;
        bool entered GUARDED_BY(mutex) = false;
        bool released GUARDED_BY(mutex) = false;
    } gate;
    std::atomic<bool> delivering{false};
    struct Blocker {
        std::function<void()> onData;
        void OnData(const std::uint8_t*, int) { onData(); }
    } blocker{[&] {
        delivering = true;
        MutexLock lock(gate.mutex);
        gate.entered = true;
        gate.changed.NotifyAll();
        gate.changed.Wait(gate.mutex, [&]() REQUIRES(gate.mutex) { return gate.released; });
        delivering = false;
    }};

    SerialPort* port = OpenModule();
    port->SetReceiveHandler(SerialPort::ReceiveHandler::Of<&Blocker::OnData>(&blocker));
    SendFromModule("z");
    {
        MutexLock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.WaitFor(gate.mutex, kPatience, [&]() REQUIRES(gate.mutex) { return gate.entered; }));
    }
    std::atomic<bool> closed{false};
    // Close runs on another thread because it blocks until the delivery ends.
    std::thread engine([&] {
        port->Close();
        EXPECT_FALSE(delivering);
        closed = true;
    });
    // Close has closed the device and waits for the reader: it must go on waiting.
    ASSERT_TRUE(WaitUntil([&] { return line_->Calls().back() == serialtest::LineCall{serialtest::LineCall::Close}; }));
    // The device is closed, yet after kQuiet Close has still not returned.
    std::this_thread::sleep_for(kQuiet);
    EXPECT_FALSE(closed);
    {
        MutexLock lock(gate.mutex);
        gate.released = true;
    }
    // Releasing the handler lets the reader finish and Close return.
    gate.changed.NotifyAll();
    engine.join();
    EXPECT_TRUE(closed);
}

TEST_F(SerialPortTest, CloseEndsAFrameWriteThatTheModuleHoldsUpAndWaitsForTheLock)
{
    log_.level = 0;
    SerialPort* port = OpenModule();
    // Far more than the line holds while the module reads nothing.
    const std::string frames = Pattern(1 << 20);
    std::atomic<bool> written{false};
    std::atomic<bool> unlocked{false};
    std::thread main([&] {
        port->Lock();
        port->Write(Bytes(frames), static_cast<int>(frames.size()));
        written = true;
        // Still holding the lock after the write: the port must not go before it is free.
        std::this_thread::sleep_for(30ms);
        unlocked = true;
        port->Unlock();
    });
    // The write waits for room that never comes.
    ASSERT_TRUE(WaitUntil([&] { return support::PollTimeoutOf(line_->writer).has_value(); }));
    EXPECT_FALSE(written);
    port->Close();
    // Close waits for the lock, so it returns only after the writer's Unlock.
    EXPECT_TRUE(unlocked);
    main.join();
    EXPECT_TRUE(written);
}

TEST_F(SerialPortTest, LineSettingsFollowTheModes)
{
    // IXOFF, ICANON and ECHO are set before Open, to show which flags the port clears and which it
    // keeps.
    termios start = LineSettings();
    start.c_iflag |= IXOFF;
    start.c_lflag |= ICANON | ECHO;
    ::tcsetattr(slave_.Get(), TCSANOW, &start);

    SerialPort* port = OpenModule(2, 57600);
    termios line = LineSettings();
    EXPECT_EQ(cfgetospeed(&line), B57600);
    EXPECT_EQ(cfgetispeed(&line), B57600);
    // Open sets 8 data bits, no parity, one stop bit, local mode and the receiver on, without
    // hardware flow.
    EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB | CLOCAL | CREAD | CRTSCTS), CS8 | CLOCAL | CREAD);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO), 0u);
    // IXON ends up cleared, while the IXOFF set before Open is kept.
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXOFF));

    port->SetHardwareFlow();
    EXPECT_NE(LineSettings().c_cflag & CRTSCTS, 0u);
    port->SetPlainMode();
    EXPECT_EQ(LineSettings().c_cflag & CRTSCTS, 0u);

    struct Case {
        std::uint32_t baud;
        speed_t speed;
    };
    // Each SetBaud also clears CRTSCTS. The unsupported 12345 falls back to B115200 and still
    // counts as success.
    for (const Case& c : {Case{460800, B460800}, Case{4800, B4800}, Case{9600, B9600}, Case{115200, B115200},
                          Case{12345, B115200}}) {
        SCOPED_TRACE(c.baud);
        port->SetHardwareFlow();
        EXPECT_FALSE(port->SetBaud(c.baud));
        line = LineSettings();
        EXPECT_EQ(cfgetospeed(&line), c.speed);
        EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
    }
    port->SetRts(false);
    port->SetRts(true);
    // The count comes from line_->outQueue, which this test leaves at 0.
    EXPECT_EQ(port->OutQueueCount(), 0u);
    port->Close();

    const termios restored = LineSettings();
    // Close restores the canonical mode, echo and speed found at Open.
    EXPECT_EQ(restored.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    EXPECT_EQ(cfgetospeed(&restored), cfgetospeed(&start));
}

TEST_F(SerialPortTest, ALineSettingTheDeviceRefusesIsAFailure)
{
    SerialPort* port = OpenModule();
    // A pseudo-terminal has no modem lines: that is no refusal.
    port->SetRts(false);
    EXPECT_FALSE(port->SetHardwareFlow());
    // The refused modem line leaves Failure empty.
    EXPECT_EQ(port->Failure(), "");

    module_.master.Reset();  // the module hangs up: the line refuses every setting from now on
    struct Case {
        const char* what;
        std::function<bool()> change;
    };
    const Case cases[] = {
        {"rate", [&] { return port->SetBaud(9600); }},
        {"plain mode", [&] { return port->SetPlainMode(); }},
        {"flow mode", [&] { return port->SetHardwareFlow(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.change());
        // With the master gone, each setting fails with EIO; the setter answers true, and Failure
        // names the COM, the slave path and the error text.
        EXPECT_EQ(port->Failure(), "module port COM5 (" + module_.slave + ") refused a line setting: Input/output error");
    }
    port->Close();
}

// DiagnosticOnce writes the DTR/RTS refusal to stderr just once, across both SetRts calls and
// Close, and Failure stays empty.
TEST_F(SerialPortTest, AModemLineTheDeviceRefusesIsWrittenOnceForEachReasonAndIsNoFailure)
{
    const support::CapturedStderr captured;
    SerialPort* port = OpenModule();
    module_.master.Reset();  // the module hangs up: the line refuses every change of DTR and RTS
    port->SetRts(false);
    port->SetRts(true);
    EXPECT_EQ(port->Failure(), "");
    port->Close();  // which drives DTR and RTS once more

    EXPECT_EQ(captured.Lines(), std::vector<std::string>{support::Diagnostic(
                                    "module port COM5 (" + module_.slave +
                                    ") refused to change DTR or RTS: Input/output error")});
}

TEST_F(SerialPortTest, AModuleThatHangsUpLeavesTheReaderIdleUntilClose)
{
    // After the hang-up, the reader must not spin: the process may use less than 100 ms of CPU in
    // 200 ms.
    SerialPort* port = OpenModule();
    module_.master.Reset();
    const auto cpuTime = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        // User and system time are summed; the microsecond parts may pass a second, which chrono
        // adds correctly.
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    const auto before = cpuTime();
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(cpuTime() - before, 100ms);
    EXPECT_LT(TimeOf([&] { port->Close(); }), kPromptClose);
}

}  // namespace
