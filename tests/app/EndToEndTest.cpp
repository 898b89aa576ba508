// The real program, offscreen in a prefix of its own, with the simulated module on COM3 and an
// application on COM7.

#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramRun.h"
#include "sim/ModuleSimulator.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/Unprivileged.h"

namespace {

using apptest::Client;
using apptest::HeldByAProgram;
using apptest::Program;
using apptest::ProgramSettings;
using support::kNobody;
using support::ReadFile;
using support::TempDir;
using support::WaitUntil;

constexpr int kStartMs = 10000;  // the slowest step of a start, under a sanitizer
constexpr std::size_t kMostTerminalsTaken = 64;  // the kernel gives out the lowest free number

bool Contains(const std::vector<std::string>& commands, const std::string& command)
{
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

unsigned ModeOf(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Processes that only wait, started after whatever runs already, so that they fill /proc.
class ProcessCrowd {
public:
    explicit ProcessCrowd(int count)
    {
        char sleep[] = "/bin/sleep";
        char seconds[] = "120";
        char* argv[] = {sleep, seconds, nullptr};
        for (int i = 0; i < count; ++i) {
            pid_t child = 0;
            if (::posix_spawn(&child, sleep, nullptr, nullptr, argv, environ) == 0)
                children_.push_back(child);
        }
    }
    ~ProcessCrowd()
    {
        for (pid_t child : children_)
            ::kill(child, SIGKILL);
        for (pid_t child : children_)
            ::waitpid(child, nullptr, 0);
    }
    ProcessCrowd(const ProcessCrowd&) = delete;
    ProcessCrowd& operator=(const ProcessCrowd&) = delete;

    std::size_t Size() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

class EndToEndTest : public ::testing::Test {
protected:
    void StartModule(modulesim::Options options = {})
    {
        options.prefix = dir.Path();
        options.com = 3;
        module = std::make_unique<modulesim::ModuleSimulator>(options);
        module->Start();
    }

    // The program started with the settings, whatever it then does.
    void LaunchProgram(const ProgramSettings& settings = {})
    {
        // A copy that another run of these tests started on this machine would make ours end.
        ASSERT_TRUE(WaitUntil([] { return apptest::RunningCopies() == 0; }, 60000))
            << "another ardevochanloom runs on this machine";
        apptest::WriteSettings(dir.Path(), settings);
        ASSERT_TRUE(program.Start());
    }

    // The program, started with the settings, once it has created its virtual port COM7.
    void StartProgram(const ProgramSettings& settings = {})
    {
        LaunchProgram(settings);
        ASSERT_TRUE(WaitUntil([this] { return std::filesystem::exists(Com7()); }, kStartMs));
    }

    std::filesystem::path Com7() const { return dir.Path() / "dosdevices" / "COM7"; }
    std::filesystem::path Com8() const { return dir.Path() / "dosdevices" / "COM8"; }
    std::filesystem::path LogFile() const { return dir.Path() / "drive_c" / "CmuxLog.txt"; }
    std::string Log() const { return ReadFile(LogFile()); }

    // The client opens COM7; the engine starts, runs the AT dialogue and brings DLC 1 up.
    void ConnectClient()
    {
        client = std::make_unique<Client>(Com7());
        ASSERT_TRUE(client->IsOpen());
        ASSERT_TRUE(module->WaitForMode(modulesim::Mode::Mux, kStartMs));
        ASSERT_TRUE(module->WaitForDlcOpen(1, true, kStartMs));
    }

    bool ModulePortHeld() const { return HeldByAProgram(module->SlavePath()); }

    void TearDown() override
    {
        if (endsByItself)
            return;
        EXPECT_TRUE(program.Running()) << "the program ended by itself";
    }

    bool endsByItself = false;  // the test ends the program, or expects it to end
    TempDir dir;
    Program program{ARDEVOCHANLOOM_PATH, dir.Path()};
    std::unique_ptr<modulesim::ModuleSimulator> module;
    std::unique_ptr<Client> client;
};

TEST_F(EndToEndTest, AClientBringsTheLinkUpDataFlowsAndItsCloseClosesTheModulePort)
{
    StartModule();
    StartProgram();

    // Nobody holds a virtual port: the module port is never opened.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(module->ReceivedBytes().empty());
    EXPECT_FALSE(ModulePortHeld());

    ConnectClient();
    const std::vector<std::string> commands = module->AtCommands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "ATI3E1V1");
    EXPECT_TRUE(Contains(commands, "AT+CMUX=0"));
    EXPECT_TRUE(ModulePortHeld());

    // Host to module and back: the module loops every byte back.
    const std::string payload = "hello\r\n\x01\xF9\x7E binary and text";
    ASSERT_TRUE(client->Write(payload));
    EXPECT_TRUE(module->WaitForData(1, payload, kStartMs));
    EXPECT_TRUE(client->ReadUntil(payload, kStartMs));

    // Module to host on its own.
    module->SetDlcBehaviour(1, modulesim::DlcBehaviour::Sink);
    module->SendUih(1, std::string("RING\r\n"));
    EXPECT_TRUE(client->ReadUntil("RING\r\n", kStartMs));

    // The last client leaves: close-down, then the port closes.
    client->Close();
    EXPECT_TRUE(module->WaitFor(
        [this] {
            for (const modulesim::ControlMessage& message : module->ControlMessages()) {
                if ((message.type & ~modulesim::kCr) == modulesim::kMsgCloseDown)
                    return true;
            }
            return false;
        },
        kStartMs));
    EXPECT_TRUE(WaitUntil([this] { return !ModulePortHeld(); }, kStartMs));
    EXPECT_TRUE(module->WaitForMode(modulesim::Mode::At, kStartMs));

    // And the next client starts it all again.
    module->ClearRecords();
    ConnectClient();
    EXPECT_EQ(module->AtCommands().front(), "ATI3E1V1");
}

TEST_F(EndToEndTest, TheLogHoldsTheLinesOfEveryThreadAtLevelTwo)
{
    StartModule();
    StartProgram();
    ConnectClient();
    ASSERT_TRUE(client->Write("ping"));
    ASSERT_TRUE(client->ReadUntil("ping", kStartMs));
    ASSERT_TRUE(WaitUntil([this] { return Log().find("Filler 0") != std::string::npos; }, kStartMs));

    const std::string log = Log();
    EXPECT_NE(log.find("Protocol COM3 opened\r\n"), std::string::npos);
    EXPECT_NE(log.find("Serial   s->m 9 ATI3E1V1<0D>\r\n"), std::string::npos);
    EXPECT_NE(log.find("Serial   s->m 6 <F9><03>?<01><1C><F9>\r\n"), std::string::npos);  // SABM on DLCI 0
    EXPECT_NE(log.find("Protocol Virtual Ch#1 established\r\n"), std::string::npos);
    EXPECT_NE(log.find("Filler 0 SendData 4 ping\r\n"), std::string::npos);
    // Every line is ended by CR LF, and nothing else in the file is a control byte.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    for (std::size_t i = 0; i < log.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(log[i]);
        if (byte == '\r') {
            ASSERT_LT(i + 1, log.size());
            EXPECT_EQ(log[i + 1], '\n');
        } else if (byte != '\n') {
            EXPECT_TRUE(byte >= 0x20 && byte <= 0x7D) << "byte " << int(byte) << " at " << i;
        }
    }
    struct stat info {};
    ASSERT_EQ(::stat(LogFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Standard error is for what went wrong: a start that works, with a module and a client, leaves
// it empty (no tray offscreen, and so no tray icon).
TEST_F(EndToEndTest, AStartThatWorksWritesNothingToStandardError)
{
    StartModule();
    StartProgram();
    ConnectClient();
    ASSERT_TRUE(client->Write("AT\r"));
    ASSERT_TRUE(client->ReadUntil("AT\r", kStartMs));
    EXPECT_EQ(program.StandardError(), "");
}

// A module that sends as fast as the line takes, at the full log: every thread's line waits until
// the main thread has written it, so an application's data does not queue behind a backlog of
// lines, and the end, which waits for the threads, does not wait for ever.
TEST_F(EndToEndTest, AModuleFloodingTheFullLogHoldsUpNeitherAClientsDataNorTheEnd)
{
    constexpr std::size_t kFloodBeforeWrite = 256 * 1024;
    constexpr int kDataDelayMs = 5000;  // generous for a sanitizer on a busy machine
    StartModule();
    StartProgram();
    ConnectClient();
    module->SetDlcBehaviour(1, modulesim::DlcBehaviour::Sink);

    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string chunk(4096, 'f');
        while (!stop) {
            // One chunk ahead of the line at most.
            const std::size_t sent = module->BytesSent();
            module->SendUih(1, chunk);
            module->WaitFor([&] { return stop.load() || module->BytesSent() >= sent + chunk.size(); }, 100);
        }
    });
    // The client reads as fast as it can; the flood does not need it to.
    const auto readsUntil = [this](const std::function<bool()>& condition, int timeoutMs) {
        return WaitUntil(
            [&] {
                client->ReadFor(0);
                client->received.clear();
                return condition();
            },
            timeoutMs);
    };
    const std::size_t start = module->BytesSent();
    const bool flooded =
        readsUntil([&] { return module->BytesSent() >= start + kFloodBeforeWrite; }, 6 * kStartMs);
    const bool written = flooded && client->Write("AT\r");
    const bool arrived = written && readsUntil(
        [&] {
            const std::vector<std::uint8_t> data = module->ReceivedData(1);
            return std::string(data.begin(), data.end()).find("AT\r") != std::string::npos;
        },
        kDataDelayMs);
    const bool signalled = program.Signal(SIGTERM);
    const int exitCode = program.WaitExit(kStartMs);
    stop = true;
    flood.join();
    endsByItself = true;
    ASSERT_TRUE(flooded);
    EXPECT_TRUE(arrived) << "the client's write did not reach the module within " << kDataDelayMs << " ms";
    EXPECT_TRUE(signalled);
    EXPECT_EQ(exitCode, 0) << "the program did not end within " << kStartMs << " ms";
    EXPECT_NE(Log().find("Serial   m->s "), std::string::npos);
}

TEST_F(EndToEndTest, AtLevelZeroNothingIsLogged)
{
    // A file of an earlier run goes at the start.
    std::filesystem::create_directories(LogFile().parent_path());
    { std::ofstream(LogFile()) << "earlier run\r\n"; }
    StartModule();
    ProgramSettings settings;
    settings.debug = 0;
    StartProgram(settings);
    ConnectClient();
    ASSERT_TRUE(client->Write("quiet"));
    ASSERT_TRUE(client->ReadUntil("quiet", kStartMs));
    EXPECT_FALSE(std::filesystem::exists(LogFile()));
}

TEST_F(EndToEndTest, AModulePortThatCannotBeOpenedIsTriedEveryFourSeconds)
{
    // COM3 leads to a file that is no tty: every try opens it and gives up.
    const std::filesystem::path notATty = dir.Path() / "not-a-tty";
    { std::ofstream(notATty) << ""; }
    std::filesystem::create_directories(dir.Path() / "dosdevices");
    std::filesystem::create_symlink(notATty, dir.Path() / "dosdevices" / "COM3");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_NE(watch, -1);
    ASSERT_NE(::inotify_add_watch(watch, notATty.c_str(), IN_OPEN), -1);

    StartProgram();
    Client holder(Com7());
    ASSERT_TRUE(holder.IsOpen());
    std::vector<std::chrono::steady_clock::time_point> tries;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(9000);
    while (tries.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0)
            continue;
        alignas(inotify_event) char events[4096];
        const ssize_t n = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            tries.push_back(std::chrono::steady_clock::now());
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    // The first retry comes two ticks after the failed start (500 ms, then 2000 ms), every later one
    // after two ticks of 2000 ms.
    ASSERT_EQ(tries.size(), 3u);
    const auto gap = [&tries](std::size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(tries[i] - tries[i - 1]).count();
    };
    EXPECT_GE(gap(1), 2300);
    EXPECT_LE(gap(1), 3500);
    EXPECT_GE(gap(2), 3800);
    EXPECT_LE(gap(2), 5000);

    // The module arrives: the next try finds it.
    std::filesystem::remove(dir.Path() / "dosdevices" / "COM3");
    StartModule();
    EXPECT_TRUE(module->WaitForDlcOpen(1, true, kStartMs));
}

TEST_F(EndToEndTest, AModuleThatFallsSilentIsTornDownAndTheNextStartWorks)
{
    StartModule();
    module->SetSilent(true);
    StartProgram();
    client = std::make_unique<Client>(Com7());
    ASSERT_TRUE(client->IsOpen());
    ASSERT_TRUE(module->WaitForAtCommand("ATI3E1V1", kStartMs));
    ASSERT_TRUE(WaitUntil([this] { return ModulePortHeld(); }, kStartMs));
    // No answer to the AT dialogue: the engine gives up and closes the port.
    EXPECT_TRUE(WaitUntil([this] { return !ModulePortHeld(); }, 15000));

    module->SetSilent(false);
    module->ClearRecords();
    EXPECT_TRUE(module->WaitForMode(modulesim::Mode::Mux, kStartMs));
    EXPECT_TRUE(module->WaitForDlcOpen(1, true, kStartMs));
    ASSERT_TRUE(client->Write("after"));
    EXPECT_TRUE(client->ReadUntil("after", kStartMs));
}

TEST_F(EndToEndTest, ASecondCopyEndsAtOnceAndTouchesNothing)
{
    StartModule();
    StartProgram();
    ConnectClient();
    ASSERT_TRUE(WaitUntil([this] { return std::filesystem::exists(LogFile()); }, kStartMs));
    client->Close();
    ASSERT_TRUE(WaitUntil([this] { return !ModulePortHeld(); }, kStartMs));
    // Until the last line of the run, the close-down on the control channel, is written.
    const std::string closeDown = "Serial   s->m 7 <F9><03><EF><03><C1><16><F9>\r\n";
    ASSERT_TRUE(WaitUntil([&] { return Log().find(closeDown) != std::string::npos; }, kStartMs)) << Log();
    const std::string log = Log();
    const std::string settings = ReadFile(dir.Path() / "system.reg");
    const auto logTime = std::filesystem::last_write_time(LogFile());
    const auto settingsTime = std::filesystem::last_write_time(dir.Path() / "system.reg");

    Program second(ARDEVOCHANLOOM_PATH, dir.Path());
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(second.WaitExit(kStartMs), 0);
    EXPECT_EQ(second.Errors(), "");

    EXPECT_EQ(Log(), log);
    EXPECT_EQ(std::filesystem::last_write_time(LogFile()), logTime);
    EXPECT_EQ(ReadFile(dir.Path() / "system.reg"), settings);
    EXPECT_EQ(std::filesystem::last_write_time(dir.Path() / "system.reg"), settingsTime);
}

// A run killed as soon as it has made its links leaves them; another program gets COM7's terminal
// number at once; the next run makes COM7 all the same.
TEST_F(EndToEndTest, AKilledRunsLinkIsReplacedAlsoWhenItsTerminalNumberWasReused)
{
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const std::filesystem::path old = std::filesystem::read_symlink(Com7());
    program.Kill();
    ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::exists(old); }));
    std::vector<std::unique_ptr<support::PseudoTerminal>> others;
    while (!std::filesystem::exists(old) && others.size() < kMostTerminalsTaken)
        others.push_back(std::make_unique<support::PseudoTerminal>());
    ASSERT_TRUE(std::filesystem::exists(old));

    ASSERT_NO_FATAL_FAILURE(LaunchProgram());
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::error_code error;
            const std::filesystem::path target = std::filesystem::read_symlink(Com7(), error);
            return !error && target != old;
        },
        kStartMs))
        << program.Errors();
    EXPECT_TRUE(std::filesystem::is_character_file(Com7()));
    EXPECT_EQ(program.Errors(), "");
}

// The second copy comes after the crowd in /proc, behind more than 256 entries.
TEST_F(EndToEndTest, ASecondCopyFindsTheFirstHoweverManyProcessesRun)
{
    StartProgram();
    const ProcessCrowd crowd(300);
    ASSERT_EQ(crowd.Size(), 300u);
    Program second(ARDEVOCHANLOOM_PATH, dir.Path());
    ASSERT_TRUE(second.Start());
    EXPECT_EQ(second.WaitExit(kStartMs), 0);
    EXPECT_EQ(second.Errors(), "");
}

// A stored index that is out of its list, or no number, costs only its own port.
class BadPortIndexTest : public EndToEndTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BadPortIndexTest, LeavesTheOtherPortsWorking)
{
    modulesim::Options options;
    options.dlcBehaviour = modulesim::DlcBehaviour::AtResponder;
    StartModule(options);
    ProgramSettings settings;
    settings.stored["Virtual Port 2"] = GetParam();
    LaunchProgram(settings);
    ASSERT_TRUE(WaitUntil([this] { return std::filesystem::exists(Com7()); }, kStartMs)) << program.Errors();
    ConnectClient();
    ASSERT_TRUE(client->Write("AT\r"));
    EXPECT_TRUE(client->ReadUntil("\r\nOK\r\n", kStartMs)) << client->received;
    EXPECT_FALSE(std::filesystem::exists(Com8()));
    // The port without a name says why, once, at the end of the tick that made COM7.
    ASSERT_TRUE(WaitUntil([this] { return !program.Errors().empty(); }, kStartMs));
    EXPECT_EQ(program.Errors(), "ardevochanloom: ArdevoChanloom: '' is not a valid integer value\n");
    endsByItself = true;
}

INSTANTIATE_TEST_SUITE_P(OutOfItsListOrNoNumber, BadPortIndexTest, ::testing::Values("30", "abc"));

// "Modem Speed" out of its list selects no speed, so every tick that would start the engine fails
// on the empty baud rate. Offscreen nobody can answer a box: the error goes to standard error, once.
TEST_F(EndToEndTest, ATickThatFailsSaysSoOnceAndTheProgramStillReacts)
{
    ProgramSettings settings;
    settings.stored["Modem Speed"] = "99";
    StartProgram(settings);
    Client holder(Com7());
    ASSERT_TRUE(holder.IsOpen());
    const std::string line = "ardevochanloom: ArdevoChanloom: '' is not a valid integer value\n";
    ASSERT_TRUE(WaitUntil([&] { return program.Errors().find(line) != std::string::npos; }, kStartMs));
    // Five more ticks at 500 ms: no second line.
    EXPECT_FALSE(WaitUntil([&] { return Occurrences(program.Errors(), line) > 1; }, 2500));
    EXPECT_EQ(program.Errors(), line);

    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(program.WaitExit(kStartMs), 0);
    EXPECT_FALSE(std::filesystem::exists(Com7()));
    endsByItself = true;
}

struct FailedStartCase {
    const char* name;
    const char* value;
};

void PrintTo(const FailedStartCase& c, std::ostream* out)
{
    *out << '"' << c.name << "\"=\"" << c.value << '"';
}

class FailedStartTest : public EndToEndTest, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStartTest, SaysWhyOnStandardErrorAndEndsWithAFailure)
{
    ProgramSettings settings;
    settings.stored[GetParam().name] = GetParam().value;
    LaunchProgram(settings);
    EXPECT_EQ(program.WaitExit(kStartMs), 1);
    EXPECT_EQ(program.Errors(),
              std::string("ardevochanloom: '") + GetParam().value + "' is not a valid integer value\n");
    EXPECT_FALSE(std::filesystem::exists(Com7()));
    endsByItself = true;
}

INSTANTIATE_TEST_SUITE_P(StoredValuesThatAreNoNumber, FailedStartTest,
                         ::testing::Values(FailedStartCase{"Modem Speed", "abc"}, FailedStartCase{"Debug", "x"}));

// A signal ends the program as "Close Application" does, without asking, while a client holds
// COM7 and data flows both ways.
class EndSignalTest : public EndToEndTest, public ::testing::WithParamInterface<int> {};

TEST_P(EndSignalTest, EndsTheProgramInOrderWhileDataFlows)
{
    StartModule();
    ProgramSettings settings;
    settings.virtualPorts = {6, 8, 0, 0};
    StartProgram(settings);
    ASSERT_TRUE(WaitUntil([this] { return std::filesystem::exists(Com8()); }, kStartMs));
    ConnectClient();
    ASSERT_TRUE(client->Write("first"));
    ASSERT_TRUE(client->ReadUntil("first", kStartMs));

    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        const std::string chunk(256, 'x');
        while (!stop) {
            client->Write(chunk, 20);
            client->ReadFor(1);
        }
    });
    ASSERT_TRUE(module->WaitFor([this] { return module->ReceivedBytes().size() > 4096; }, kStartMs));
    ASSERT_TRUE(program.Signal(GetParam()));
    const int exitCode = program.WaitExit(5000);
    stop = true;
    traffic.join();
    EXPECT_EQ(exitCode, 0);
    EXPECT_FALSE(std::filesystem::is_symlink(Com7()));
    EXPECT_FALSE(std::filesystem::is_symlink(Com8()));
    EXPECT_FALSE(ModulePortHeld());
    EXPECT_EQ(program.Errors(), "");
    endsByItself = true;
}

INSTANTIATE_TEST_SUITE_P(TermIntHup, EndSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

// The prefix and its two directories are the user's own. Another user's is never used; a test
// running as root makes one by handing a directory to the user nobody.
class ForeignDirectoryTest : public EndToEndTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ForeignDirectoryTest, IsRefusedWithAMessageNamingIt)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a directory to another user";
    const std::filesystem::path foreign = *GetParam() == '\0' ? dir.Path() : dir.Path() / GetParam();
    std::filesystem::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
    LaunchProgram();
    EXPECT_EQ(program.WaitExit(kStartMs), 1);
    EXPECT_EQ(program.Errors(),
              "ardevochanloom: " + foreign.string() + ": owned by another user (uid 65534); not used\n");
    EXPECT_FALSE(std::filesystem::exists(Com7()));
    EXPECT_FALSE(std::filesystem::exists(LogFile()));
    endsByItself = true;
}

INSTANTIATE_TEST_SUITE_P(PrefixDriveCAndDosDevices, ForeignDirectoryTest, ::testing::Values("", "drive_c", "dosdevices"),
                         [](const ::testing::TestParamInfo<const char*>& instance) {
                             return *instance.param == '\0' ? std::string("prefix") : std::string(instance.param);
                         });

TEST_F(EndToEndTest, DirectoriesThatOthersMayWriteAreSetBackTo0700)
{
    const std::filesystem::path driveC = dir.Path() / "drive_c";
    const std::filesystem::path dosDevices = dir.Path() / "dosdevices";
    std::filesystem::create_directories(driveC);
    std::filesystem::create_directories(dosDevices);
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(driveC.c_str(), 0775), 0);
    ASSERT_EQ(::chmod(dosDevices.c_str(), 0770), 0);
    StartProgram();
    EXPECT_EQ(ModeOf(dir.Path()), 0700u);
    EXPECT_EQ(ModeOf(driveC), 0700u);
    EXPECT_EQ(ModeOf(dosDevices), 0700u);
    const std::string repaired = ": group or others could write to it; mode set back to 0700\n";
    EXPECT_EQ(program.Errors(), "ardevochanloom: " + dir.Path().string() + repaired + "ardevochanloom: " +
                                    driveC.string() + repaired + "ardevochanloom: " + dosDevices.string() + repaired);
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(program.WaitExit(kStartMs), 0);
    endsByItself = true;
}

// A named pipe where COM7's owner mark goes, beside a stale COM7 link or alone: opening it to read
// or write would hold the main thread for ever. COM7 fails as a taken name does, saying why once;
// COM8 is made, SIGTERM ends the program in order, and what was planted is left.
class PlantedMarkTest : public EndToEndTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PlantedMarkTest, CostsOnlyItsPortAndIsLeftAsItIs)
{
    const bool staleLink = GetParam();
    const std::filesystem::path mark = dir.Path() / "dosdevices" / ".COM7.owner";
    std::filesystem::create_directories(mark.parent_path());
    if (staleLink)
        std::filesystem::create_symlink("/dev/pts/99999", Com7());
    ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
    ProgramSettings settings;
    settings.virtualPorts = {6, 8, 0, 0};
    LaunchProgram(settings);
    ASSERT_TRUE(WaitUntil([this] { return std::filesystem::exists(Com8()); }, kStartMs)) << program.Errors();
    const std::string refusal = "ardevochanloom: cannot make virtual port COM7: " + Com7().string() + " is taken: " +
                                mark.string() + " is not a regular file of yours: it is a named pipe\n";
    ASSERT_TRUE(WaitUntil([this] { return !program.Errors().empty(); }, kStartMs));
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(program.WaitExit(kStartMs), 0);
    EXPECT_EQ(program.Errors(), refusal);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Com8())));
    EXPECT_EQ(std::filesystem::is_symlink(Com7()), staleLink);
    EXPECT_TRUE(std::filesystem::is_fifo(mark));
    endsByItself = true;
}

INSTANTIATE_TEST_SUITE_P(BesideAStaleLinkOrAlone, PlantedMarkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& instance) {
                             return std::string(instance.param ? "BesideAStaleLink" : "Alone");
                         });

// The log swapped for a named pipe while the program runs: its open would hold the main thread,
// and with it the data and the end, for ever. The lines are dropped, and the pipe is left.
TEST_F(EndToEndTest, ALogSwappedForANamedPipeDropsTheLinesAndHoldsUpNothing)
{
    modulesim::Options options;
    options.dlcBehaviour = modulesim::DlcBehaviour::AtResponder;
    StartModule(options);
    ProgramSettings settings;
    settings.debug = 1;
    StartProgram(settings);
    ConnectClient();
    ASSERT_TRUE(client->Write("AT\r"));
    ASSERT_TRUE(client->ReadUntil("\r\nOK\r\n", kStartMs)) << client->received;
    ASSERT_TRUE(std::filesystem::remove(LogFile()));
    ASSERT_EQ(::mkfifo(LogFile().c_str(), 0600), 0);

    client->received.clear();
    ASSERT_TRUE(client->Write("AT\r"));
    EXPECT_TRUE(client->ReadUntil("\r\nOK\r\n", kStartMs)) << client->received;
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(program.WaitExit(kStartMs), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(Com7()));
    EXPECT_TRUE(std::filesystem::is_fifo(LogFile()));
    EXPECT_EQ(program.Errors(), "");
    endsByItself = true;
}

// A limit on the size of the program's files that the full log reaches: the write past it fails
// and its line is dropped, as on a full disk. The data flows on, and SIGTERM ends the program in
// order.
TEST_F(EndToEndTest, AFileSizeLimitDropsTheLogLinesPastItAndTheProgramGoesOn)
{
    constexpr rlim_t kLimit = 256 * 1024;
    StartModule();
    program.LimitFileSize(kLimit);
    StartProgram();
    ConnectClient();
    const std::string chunk(4096, 'x');
    const auto logSize = [this] {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(LogFile(), error);
        return error ? 0 : size;
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            client->Write(chunk);
            client->ReadFor(10);
            client->received.clear();
            return logSize() >= kLimit;
        },
        6 * kStartMs))
        << "the log holds " << logSize() << " bytes";

    const std::string after = "after the limit";
    ASSERT_TRUE(client->Write(after));
    EXPECT_TRUE(client->ReadUntil(after, kStartMs));
    EXPECT_TRUE(program.Running());
    EXPECT_EQ(logSize(), kLimit);
    ASSERT_TRUE(program.Signal(SIGTERM));
    EXPECT_EQ(program.WaitExit(kStartMs), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(Com7()));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "dosdevices" / ".COM7.owner"));
    endsByItself = true;
}

}  // namespace
