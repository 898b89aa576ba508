#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>

#include "platform/ComName.h"
#include "platform/Prefix.h"
#include "platform/UniqueFd.h"
#include "platform/qt/VirtualSerialPort.h"
#include "tests/support/EventWait.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/TempPrefix.h"
#include "tests/support/Wait.h"
#include "tests/vserial/Pattern.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using support::RunEventsUntil;
using support::WaitUntil;
using Event = std::pair<int, int>;  // EventType, Value (PortOpened for veOpenClose)

constexpr int kPort = 7;
constexpr std::uint8_t kAck = 0x06;
constexpr int kTerminalInputBound = 4095;  // what the application's side of a terminal holds unread

std::vector<std::uint8_t> Pattern(std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = PatternByte(i);
    return bytes;
}

// For windows in which something must not happen: no event tells that it did not.
void RunEventsFor(int ms)
{
    RunEventsUntil([] { return false; }, ms);
}

class Child {
public:
    explicit Child(std::vector<std::string> args)
    {
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
    }
    ~Child()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool Exited()
    {
        int status = 0;
        if (!exited_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return exited_;
    }
    // The exit code, or -1 when it did not end in time or died of a signal.
    int Wait(int ms = support::kPatienceMs)
    {
        return RunEventsUntil([this] { return Exited(); }, ms) ? code_ : -1;
    }
    // As Wait, but runs no events meanwhile.
    int WaitQuietly()
    {
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_)
            return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Stop() { ::kill(pid_, SIGTERM); }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

class VirtualSerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port_ = std::make_unique<TFTVirtualSerialPort>();
        port_->OnVComm = [this](QObject* sender, int eventType, int value) {
            EXPECT_EQ(sender, port_.get());
            events_.emplace_back(eventType, eventType == veOpenClose ? port_->PortOpened() : value);
        };
    }
    void TearDown() override
    {
        port_.reset();
    }

    std::string Path() const { return com::Entry(kPort).string(); }
    Child Client(const std::string& mode, std::size_t number) const
    {
        return Child({VSERIAL_CLIENT, mode, Path(), std::to_string(number)});
    }
    bool Saw(Event event) const
    {
        for (const Event& seen : events_) {
            if (seen == event)
                return true;
        }
        return false;
    }
    bool AwaitOpened() { return RunEventsUntil([this] { return port_->PortOpened() != 0; }); }

    // Reads count bytes on the main thread, giving the control time to take them.
    std::vector<std::uint8_t> ReadBytes(std::size_t count)
    {
        std::vector<std::uint8_t> got;
        std::uint8_t chunk[4096];
        RunEventsUntil([&] {
            const int n = port_->ReadArray(chunk, sizeof chunk, 0);
            got.insert(got.end(), chunk, chunk + n);
            return got.size() >= count;
        });
        return got;
    }
    void Ack() { port_->WriteArray(&kAck, 1); }

    support::TempPrefix prefix_;
    std::unique_ptr<TFTVirtualSerialPort> port_;
    std::vector<Event> events_;
};

TEST_F(VirtualSerialPortTest, OpeningAndClosingAreReportedWithDtrAndRts)
{
    port_->CreatePort(kPort);
    Child client = Client("hold", 200);
    ASSERT_TRUE(RunEventsUntil([this] { return events_.size() >= 6; }));
    const std::vector<Event> expected{{veOpenClose, 1}, {veDtr, 1}, {veRts, 1},
                                      {veDtr, 0}, {veRts, 0}, {veOpenClose, 0}};
    EXPECT_EQ(events_, expected);
    EXPECT_EQ(port_->PortOpened(), 0);
    EXPECT_EQ(client.Wait(), 0);
}

TEST_F(VirtualSerialPortTest, OverlappingOpenersMakeOneOpening)
{
    port_->CreatePort(kPort);
    Child first = Client("hold", 10000);
    ASSERT_TRUE(AwaitOpened());
    Child second = Client("hold", 50);
    EXPECT_EQ(second.Wait(), 0);
    RunEventsFor(100);
    EXPECT_EQ(events_.size(), 3u);
    EXPECT_EQ(port_->PortOpened(), 1);

    first.Stop();
    ASSERT_TRUE(RunEventsUntil([this] { return port_->PortOpened() == 0; }));
    RunEventsFor(50);
    EXPECT_EQ(events_.size(), 6u);
    EXPECT_EQ(events_.back(), Event(veOpenClose, 0));
}

TEST_F(VirtualSerialPortTest, SettingsGiveSpeedAndHandshake)
{
    struct Case {
        std::vector<std::string> stty;
        int baud;
        int rtsControl;
    };
    const std::vector<Case> cases{
        {{"9600"}, 9600, 1},
        {{"crtscts"}, 9600, 2},
        {{"-crtscts", "115200"}, 115200, 1},
        {{"460800", "crtscts"}, 460800, 2},
    };
    port_->CreatePort(kPort);
    Child holder = Client("hold", 10000);
    ASSERT_TRUE(AwaitOpened());
    for (const Case& c : cases) {
        events_.clear();
        std::vector<std::string> args{"stty", "-F", Path()};
        args.insert(args.end(), c.stty.begin(), c.stty.end());
        ASSERT_EQ(Child(args).Wait(), 0) << c.stty[0];
        ASSERT_TRUE(RunEventsUntil([&] { return Saw({veRtsControl, c.rtsControl}); })) << c.stty[0];
        EXPECT_TRUE(Saw({veBaud, c.baud})) << c.stty[0];
        EXPECT_FALSE(Saw({veOpenClose, 0})) << c.stty[0];
    }
}

// stty alone opens, sets and closes at once: its settings still come before the closing.
TEST_F(VirtualSerialPortTest, SettingsMadeJustBeforeClosingComeBeforeTheClosing)
{
    port_->CreatePort(kPort);
    ASSERT_EQ(Child({"stty", "-F", Path(), "19200"}).Wait(), 0);
    ASSERT_TRUE(RunEventsUntil([this] { return Saw({veOpenClose, 0}); }));
    const std::vector<Event> expected{{veOpenClose, 1}, {veDtr, 1}, {veRts, 1}, {veBaud, 19200},
                                      {veRtsControl, 1}, {veDtr, 0}, {veRts, 0}, {veOpenClose, 0}};
    EXPECT_EQ(events_, expected);
}

TEST_F(VirtualSerialPortTest, EventsOfARemovedPortAreDropped)
{
    port_->CreatePort(kPort);
    port_->SetCts(1);
    EXPECT_EQ(Client("hold", 0).WaitQuietly(), 0);
    // The watcher turns Cts off as it queues the closing, after the opening: both wait untold.
    ASSERT_TRUE(WaitUntil([this] { return port_->Cts() == 0; }));
    port_->RemovePort();
    RunEventsFor(100);
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(port_->PortOpened(), 0);
}

// A program that clears EXTPROC is told once; the control sets it again, so the next change is
// told too.
TEST_F(VirtualSerialPortTest, SettingsAreToldAfterEXTPROCWasCleared)
{
    port_->CreatePort(kPort);
    Child holder = Client("hold", 10000);
    ASSERT_TRUE(AwaitOpened());
    ASSERT_EQ(Client("plain", 57600).Wait(), 0);
    ASSERT_TRUE(RunEventsUntil([this] { return Saw({veBaud, 57600}); }));
    ASSERT_EQ(Child({"stty", "-F", Path(), "2400"}).Wait(), 0);
    EXPECT_TRUE(RunEventsUntil([this] { return Saw({veBaud, 2400}); }));
}

TEST_F(VirtualSerialPortTest, BytesPassBothWaysUnchanged)
{
    const auto sent = Pattern(5000);
    port_->CreatePort(kPort);
    Child client = Client("echo", sent.size());
    ASSERT_TRUE(AwaitOpened());
    port_->SetCts(1);
    port_->WriteArray(sent.data(), static_cast<int>(sent.size()));
    EXPECT_EQ(ReadBytes(sent.size()), sent);
    EXPECT_TRUE(RunEventsUntil([this] { return Saw({veData, 0}); }));
    EXPECT_EQ(port_->InQUsedBytes(), 0);
    Ack();
    EXPECT_EQ(client.Wait(), 0);
}

TEST_F(VirtualSerialPortTest, MegabyteArrivesWholeWhileCtsToggles)
{
    constexpr std::size_t kCount = 1 << 20;
    port_->CreatePort(kPort);
    Child client = Client("send", kCount);
    ASSERT_TRUE(AwaitOpened());

    std::atomic<bool> done{false};
    std::size_t received = 0;
    std::size_t firstWrong = kCount;
    std::thread reader([&] {
        std::uint8_t chunk[1000];
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (received < kCount && Clock::now() < deadline) {
            const int n = port_->ReadArray(chunk, sizeof chunk, 20);
            for (int i = 0; i < n; ++i, ++received) {
                if (chunk[i] != PatternByte(received) && firstWrong == kCount)
                    firstWrong = received;
            }
        }
        port_->WriteArray(&kAck, 1);
        done = true;
    });
    for (int on = 1; !done; on ^= 1) {
        port_->SetCts(on);
        RunEventsFor(3);
    }
    reader.join();
    EXPECT_EQ(received, kCount);
    EXPECT_EQ(firstWrong, kCount);
    EXPECT_EQ(client.Wait(), 0);
}

TEST_F(VirtualSerialPortTest, WritesWhileCtsIsOffAreHeldBack)
{
    const auto sent = Pattern(20000);
    port_->CreatePort(kPort);
    Child client = Client("send", sent.size());
    ASSERT_TRUE(AwaitOpened());
    RunEventsFor(100);  // nothing tells that the control left the bytes alone
    EXPECT_EQ(port_->InQUsedBytes(), 0);
    EXPECT_FALSE(Saw({veData, 0}));

    port_->SetCts(1);
    EXPECT_EQ(ReadBytes(sent.size()), sent);
    Ack();
    EXPECT_EQ(client.Wait(), 0);
}

TEST_F(VirtualSerialPortTest, TakingPausesWhileTheBufferIsFull)
{
    constexpr int kBufferBound = 4096;
    const auto sent = Pattern(20000);
    port_->CreatePort(kPort);
    Child client = Client("send", sent.size());
    ASSERT_TRUE(AwaitOpened());
    port_->SetCts(1);
    ASSERT_TRUE(RunEventsUntil([this] { return port_->InQUsedBytes() >= kBufferBound; }));
    RunEventsFor(100);
    EXPECT_LE(port_->InQUsedBytes(), kBufferBound);

    EXPECT_EQ(ReadBytes(sent.size()), sent);
    Ack();
    EXPECT_EQ(client.Wait(), 0);
}

TEST_F(VirtualSerialPortTest, DataWrittenWithoutApplicationWaitsForTheNextOpener)
{
    const auto sent = Pattern(3000);
    port_->CreatePort(kPort);
    port_->WriteArray(sent.data(), static_cast<int>(sent.size()));
    EXPECT_EQ(Client("recv", sent.size()).Wait(), 0);
}

TEST_F(VirtualSerialPortTest, RemovePortWithdrawsLinkAndEndsWaitingWrite)
{
    port_->CreatePort(kPort);
    ASSERT_TRUE(fs::is_symlink(Path()));

    // Nobody reads: the terminal fills and the write waits for room.
    std::atomic<bool> failed{false};
    std::atomic<pid_t> writerId{0};
    std::thread writer([&] {
        writerId = ::gettid();
        const std::vector<std::uint8_t> flood(8 << 20, 'x');
        try {
            port_->WriteArray(flood.data(), static_cast<int>(flood.size()));
        } catch (const EVirtualSerialPortError&) {
            failed = true;
        }
    });
    EXPECT_TRUE(support::WaitUntil([&] { return writerId != 0 && support::PollTimeoutOf(writerId).has_value(); }));
    EXPECT_FALSE(failed);
    port_->RemovePort();
    writer.join();
    EXPECT_TRUE(failed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path())));

    port_->RemovePort();
    std::uint8_t byte = 0;
    EXPECT_THROW(port_->WriteArray(&byte, 1), EVirtualSerialPortError);
    EXPECT_THROW(port_->ReadArray(&byte, 1, 0), EVirtualSerialPortError);
}

TEST_F(VirtualSerialPortTest, CreatingAgainMovesThePort)
{
    port_->CreatePort(kPort);
    const fs::path first = fs::read_symlink(Path());
    port_->CreatePort(kPort + 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(Path())));
    const fs::path second = fs::read_symlink(com::Entry(kPort + 1));
    EXPECT_EQ(second.string().rfind("/dev/pts/", 0), 0u);
    EXPECT_TRUE(fs::is_character_file(second));
}

// The names of the ports are the user's own: a dosdevices/ that the first port makes is private
// whatever the umask lets others do.
TEST_F(VirtualSerialPortTest, TheFirstPortMakesAPrivateDosDevices)
{
    const mode_t before = ::umask(002);
    port_->CreatePort(kPort);
    ::umask(before);
    EXPECT_EQ(fs::status(prefix::DosDevices()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(VirtualSerialPortTest, CreatePortRefusesNamesTakenByOthers)
{
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases{
        {"link to /dev/null", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
        {"link to a file", [](const fs::path& p) { fs::create_symlink("/etc/hostname", p); }},
        {"relative link", [](const fs::path& p) { fs::create_symlink("pts/0", p); }},
        {"regular file", [](const fs::path& p) { std::ofstream(p) << "mine"; }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
    };
    fs::create_directories(prefix::DosDevices());
    for (const Case& c : cases) {
        const fs::path entry = Path();
        c.make(entry);
        const auto before = fs::symlink_status(entry).type();
        EXPECT_THROW(port_->CreatePort(kPort), EVirtualSerialPortError) << c.what;
        EXPECT_EQ(fs::symlink_status(entry).type(), before) << c.what;
        if (fs::is_symlink(fs::symlink_status(entry))) {
            EXPECT_NE(fs::read_symlink(entry).string().rfind("/dev/pts/", 0), 0u) << c.what;
        }
        fs::remove_all(entry);
    }
}

// A link into /dev/pts whose terminal is gone is stale; whose stale links are is the claiming rule's
// (PortLinkTest).
TEST_F(VirtualSerialPortTest, CreatePortReplacesAStaleLinkIntoPts)
{
    const fs::path gone = "/dev/pts/99999";
    fs::create_directories(prefix::DosDevices());
    fs::create_symlink(gone, Path());
    port_->CreatePort(kPort);
    const fs::path target = fs::read_symlink(Path());
    EXPECT_NE(target, gone);
    EXPECT_TRUE(fs::is_character_file(target));
    EXPECT_EQ(Client("hold", 0).Wait(), 0);
}

// A module on a pseudo-terminal, or another control's port (a second copy of the program, or two
// panels given one name): the name is taken.
TEST_F(VirtualSerialPortTest, CreatePortLeavesLinksToTerminalsInUseAlone)
{
    struct Case {
        const char* what;
        std::function<std::unique_ptr<QObject>(const fs::path&)> make;  // answers what holds it
    };
    support::PseudoTerminal module;
    ASSERT_FALSE(module.slave.empty());
    const std::vector<Case> cases{
        {"a terminal open elsewhere",
         [&](const fs::path& p) {
             fs::create_symlink(module.slave, p);
             return std::unique_ptr<QObject>();
         }},
        {"another control's port",
         [](const fs::path&) {
             auto other = std::make_unique<TFTVirtualSerialPort>();
             other->CreatePort(kPort);
             return std::unique_ptr<QObject>(std::move(other));
         }},
    };
    fs::create_directories(prefix::DosDevices());
    for (const Case& c : cases) {
        const auto holder = c.make(Path());
        const fs::path before = fs::read_symlink(Path());
        EXPECT_THROW(port_->CreatePort(kPort), EVirtualSerialPortError) << c.what;
        EXPECT_EQ(fs::read_symlink(Path()), before) << c.what;
        EXPECT_TRUE(fs::is_character_file(before)) << c.what;
        fs::remove(Path());
    }
}

// An application writes and closes while its bytes are not taken: still in the terminal (Cts
// off), or in the control's buffer (Cts on, nothing read). They are kept, first in line and
// counted as a closed session's, until read or dropped; the next session starts with Cts off and
// its bytes come after them.
TEST_F(VirtualSerialPortTest, WhatAClosedSessionLeftComesFirstUntilDropped)
{
    const std::string written = "ATD123;\r";
    const auto next = Pattern(3);
    for (const int cts : {0, 1}) {
        for (const bool dropped : {false, true}) {
            SCOPED_TRACE(std::to_string(cts) + (dropped ? " dropped" : " read"));
            port_->CreatePort(kPort);
            Child holder = Client("hold", 10000);
            ASSERT_TRUE(AwaitOpened());
            port_->SetCts(cts);
            ASSERT_EQ(Child({VSERIAL_CLIENT, "write", Path(), written}).Wait(), 0);
            if (cts != 0) {
                ASSERT_TRUE(RunEventsUntil([this] { return port_->InQUsedBytes() == 8; }));
            }
            EXPECT_EQ(port_->ClosedQUsedBytes(), 0);
            holder.Stop();
            ASSERT_TRUE(RunEventsUntil([this] { return port_->PortOpened() == 0; }));
            EXPECT_EQ(port_->InQUsedBytes(), 8);
            EXPECT_EQ(port_->ClosedQUsedBytes(), 8);

            Child client = Client("send", next.size());
            ASSERT_TRUE(AwaitOpened());
            EXPECT_EQ(port_->Cts(), 0);
            std::vector<std::uint8_t> expected = next;
            if (dropped)
                port_->DropClosedBytes();
            else
                expected.insert(expected.begin(), written.begin(), written.end());
            port_->SetCts(1);
            EXPECT_EQ(ReadBytes(expected.size()), expected);
            EXPECT_EQ(port_->ClosedQUsedBytes(), 0);
            Ack();
            EXPECT_EQ(client.Wait(), 0);
        }
    }
}

// Writes what the terminal takes of bytes from `written` on, without waiting.
std::size_t WriteWhatFits(int fd, const std::vector<std::uint8_t>& bytes, std::size_t written)
{
    for (ssize_t n = 0; (n = ::write(fd, bytes.data() + written, bytes.size() - written)) > 0;)
        written += static_cast<std::size_t>(n);
    return written;
}

// An application fills the control's buffer and its terminal and closes at once. What the buffer
// has no room for waits in the terminal and comes as the buffer is read, all of it the closed
// session's, whatever Cts says: the session is whole once the terminal is empty.
TEST_F(VirtualSerialPortTest, AClosedSessionsRestComesFromTheTerminalAsTheBufferIsRead)
{
    const auto sent = Pattern(256 * 1024);
    port_->CreatePort(kPort);
    Child holder = Client("hold", 10000);
    ASSERT_TRUE(AwaitOpened());
    port_->SetCts(1);
    UniqueFd application(::open(Path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(application.IsOpen());
    std::size_t written = 0;
    ASSERT_TRUE(RunEventsUntil([&] {
        written = WriteWhatFits(application.Get(), sent, written);
        return port_->InQUsedBytes() >= 4096;
    }));
    port_->SetCts(0);
    written = WriteWhatFits(application.Get(), sent, written);
    EXPECT_GT(written, static_cast<std::size_t>(kTerminalInputBound) * 2);
    application.Reset();
    holder.Stop();
    ASSERT_TRUE(RunEventsUntil([this] { return port_->PortOpened() == 0; }));
    EXPECT_LE(port_->ClosedQUsedBytes(), 4096);
    EXPECT_FALSE(port_->ClosedSessionTaken());

    EXPECT_EQ(ReadBytes(written), std::vector<std::uint8_t>(sent.begin(), sent.begin() + static_cast<long>(written)));
    EXPECT_TRUE(RunEventsUntil([this] { return port_->ClosedSessionTaken(); }));
    EXPECT_EQ(port_->ClosedQUsedBytes(), 0);
    EXPECT_EQ(port_->InQUsedBytes(), 0);
}

// What a closed session left beyond the buffer's room stays in the terminal, where the next
// application's writes queue behind it: its bytes come first, and what of them is still in the
// terminal when the next session begins counts as the next one's.
TEST_F(VirtualSerialPortTest, WhatAClosedSessionLeftInTheTerminalComesBeforeTheNextSessionsBytes)
{
    const auto first = Pattern(256 * 1024);
    const std::vector<std::uint8_t> second(64 * 1024, 0x5A);
    port_->CreatePort(kPort);
    UniqueFd application(::open(Path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(application.IsOpen());
    ASSERT_TRUE(AwaitOpened());
    const std::size_t firstWritten = WriteWhatFits(application.Get(), first, 0);
    application.Reset();
    ASSERT_TRUE(RunEventsUntil([this] { return port_->PortOpened() == 0; }));
    const int closed = port_->ClosedQUsedBytes();
    EXPECT_GT(closed, 0);
    EXPECT_LE(closed, 4096);

    UniqueFd next(::open(Path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(next.IsOpen());
    ASSERT_TRUE(AwaitOpened());
    const std::size_t secondWritten = WriteWhatFits(next.Get(), second, 0);
    EXPECT_TRUE(port_->ClosedSessionTaken());
    EXPECT_EQ(port_->ClosedQUsedBytes(), closed);

    std::vector<std::uint8_t> expected(first.begin(), first.begin() + static_cast<long>(firstWritten));
    expected.insert(expected.end(), second.begin(), second.begin() + static_cast<long>(secondWritten));
    std::vector<std::uint8_t> got(static_cast<std::size_t>(closed));
    ASSERT_EQ(port_->ReadArray(got.data(), closed, 0), closed);
    port_->DropClosedBytes();  // nothing is left of it: on to the open session
    port_->SetCts(1);
    const std::vector<std::uint8_t> rest = ReadBytes(expected.size() - got.size());
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
}

// A closed session dropped while the rest of it is still in the terminal goes whole: that rest is
// read and thrown away, and the next session's bytes come alone.
TEST_F(VirtualSerialPortTest, AClosedSessionDroppedWithItsRestInTheTerminalGoesWhole)
{
    const auto first = Pattern(256 * 1024);
    port_->CreatePort(kPort);
    UniqueFd application(::open(Path().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(application.IsOpen());
    ASSERT_TRUE(AwaitOpened());
    ASSERT_GT(WriteWhatFits(application.Get(), first, 0), 4096u);
    application.Reset();
    ASSERT_TRUE(RunEventsUntil([this] { return port_->PortOpened() == 0; }));
    ASSERT_FALSE(port_->ClosedSessionTaken());
    port_->DropClosedBytes();
    EXPECT_TRUE(RunEventsUntil([this] { return port_->InQUsedBytes() == 0 && port_->ClosedSessionTaken(); }));

    const std::string next = "AT\r";
    ASSERT_EQ(Child({VSERIAL_CLIENT, "write", Path(), next}).Wait(), 0);
    ASSERT_TRUE(RunEventsUntil([this] { return port_->PortOpened() == 0 && port_->ClosedQUsedBytes() == 3; }));
    EXPECT_EQ(ReadBytes(3), std::vector<std::uint8_t>(next.begin(), next.end()));
}

// The test holds the port as the application: with CRTSCTS, RTS drops while the terminal's input
// to it is full and rises once it has read it down; without, RTS stays as the opening set it.
TEST_F(VirtualSerialPortTest, RtsFollowsTheTerminalOnlyForAnApplicationWithHandshake)
{
    constexpr std::size_t kCount = 64 * 1024;  // several times what the terminal holds
    const auto sent = Pattern(kCount);
    for (const bool handshake : {true, false}) {
        port_->CreatePort(kPort);
        UniqueFd application(::open(Path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(application.IsOpen());
        termios settings{};
        ::tcgetattr(application.Get(), &settings);
        if (handshake)
            settings.c_cflag |= CRTSCTS;
        else
            settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        ::tcsetattr(application.Get(), TCSANOW, &settings);
        ASSERT_TRUE(RunEventsUntil([&] { return Saw({veRtsControl, handshake ? 2 : 1}); })) << handshake;
        events_.clear();

        std::thread writer([&] { port_->WriteArray(sent.data(), static_cast<int>(sent.size())); });
        ASSERT_TRUE(RunEventsUntil([&] {
            int waiting = 0;
            ::ioctl(application.Get(), FIONREAD, &waiting);
            return waiting >= kTerminalInputBound;
        })) << handshake;
        if (handshake) {
            EXPECT_TRUE(RunEventsUntil([this] { return Saw({veRts, 0}); }));
        }
        std::vector<std::uint8_t> got;
        RunEventsUntil([&] {
            std::uint8_t chunk[4096];
            for (ssize_t n = 0; (n = ::read(application.Get(), chunk, sizeof chunk)) > 0;)
                got.insert(got.end(), chunk, chunk + n);
            return got.size() >= sent.size();
        });
        writer.join();
        EXPECT_EQ(got, sent) << handshake;
        if (handshake) {
            EXPECT_TRUE(RunEventsUntil([this] { return !events_.empty() && events_.back() == Event(veRts, 1); }));
        }
        application.Reset();
        ASSERT_TRUE(RunEventsUntil([this] { return Saw({veOpenClose, 0}); })) << handshake;

        std::vector<int> rts;  // before the closing's
        for (const Event& event : events_) {
            if (event == Event(veDtr, 0))
                break;
            if (event.first == veRts)
                rts.push_back(event.second);
        }
        if (handshake) {
            ASSERT_FALSE(rts.empty());
            for (std::size_t i = 0; i < rts.size(); ++i)
                EXPECT_EQ(rts[i], i % 2 == 0 ? 0 : 1) << i;
            EXPECT_EQ(rts.back(), 1);
        } else {
            EXPECT_TRUE(rts.empty());
        }
    }
}

// A read that waits for bytes ends with the session, not with its time-out: the module link's
// reader thread forwards what the application wrote and must not stall on a session that ended.
TEST_F(VirtualSerialPortTest, AWaitingReadEndsWithTheSession)
{
    port_->CreatePort(kPort);
    Child holder = Client("hold", 10000);
    ASSERT_TRUE(AwaitOpened());
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        std::uint8_t byte = 0;
        port_->ReadArray(&byte, 1, 60000);
        returned = true;
    });
    holder.Stop();
    EXPECT_TRUE(RunEventsUntil([&] { return returned.load(); }));
    reader.join();
}

// Whether removed or made anew under another name, a port that an application holds tells the
// closing before the call returns.
TEST_F(VirtualSerialPortTest, RemovingAHeldPortReportsTheClosingFirst)
{
    const std::vector<std::pair<const char*, std::function<void()>>> removals{
        {"RemovePort", [this] { port_->RemovePort(); }},
        {"CreatePort with another number", [this] { port_->CreatePort(kPort + 1); }},
    };
    const std::vector<Event> closing{{veDtr, 0}, {veRts, 0}, {veOpenClose, 0}};
    for (const auto& [what, removal] : removals) {
        port_->CreatePort(kPort);
        Child holder = Client("hold", 10000);
        ASSERT_TRUE(RunEventsUntil([this] { return Saw({veRts, 1}); })) << what;
        events_.clear();
        removal();
        EXPECT_EQ(events_, closing) << what;
        EXPECT_EQ(port_->PortOpened(), 0) << what;
        RunEventsFor(100);
        EXPECT_EQ(events_, closing) << what;
        port_->RemovePort();
        events_.clear();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
