// The module port as the held engine drives it: why it cannot be opened, and leaving power
// saving while a teardown comes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>

#include "EngineFixture.h"
#include "platform/UniqueFd.h"

using namespace enginetest;

namespace {

constexpr uid_t kNobody = 65534;

// Standard error goes to a file of the test's own while the object lives. The file stays until
// then, so that what a crash writes meanwhile is not lost with it.
class CapturedStderr {
public:
    CapturedStderr()
    {
        char path[] = "/tmp/engine-stderr-XXXXXX";
        file_.Reset(::mkstemp(path));
        path_ = path;
        std::fflush(stderr);
        saved_.Reset(::dup(STDERR_FILENO));
        ::dup2(file_.Get(), STDERR_FILENO);
    }
    ~CapturedStderr()
    {
        ::dup2(saved_.Get(), STDERR_FILENO);
        ::unlink(path_.c_str());
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // The lines written so far, without their line ends.
    std::vector<std::string> Lines() const
    {
        std::ifstream in(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    UniqueFd file_;
    UniqueFd saved_;
    std::string path_;
};

UniqueFd OpenPseudoTerminal()
{
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.IsOpen() && (::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0))
        master.Reset();
    return master;
}

// COM entries of the test's own in a prefix that another user may search, as the test of a file
// without read rights needs.
class PortFailureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(DosDevices());
        std::filesystem::permissions(prefix.Path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                        std::filesystem::perms::group_exec |
                                                        std::filesystem::perms::others_read |
                                                        std::filesystem::perms::others_exec);
    }

    std::filesystem::path DosDevices() const { return prefix.Path() / "dosdevices"; }
    void Link(int com, const std::filesystem::path& target) const
    {
        const std::filesystem::path entry = DosDevices() / ("COM" + std::to_string(com));
        std::filesystem::remove(entry);
        std::filesystem::create_symlink(target, entry);
    }
    std::filesystem::path File(const char* name, std::filesystem::perms perms) const
    {
        const std::filesystem::path path = prefix.Path() / name;
        std::ofstream(path) << "x";
        std::filesystem::permissions(path, perms);
        return path;
    }
    // The line the user reads on standard error.
    static std::string Expected(int com, const std::filesystem::path& device, const char* reason)
    {
        return std::string(program_invocation_short_name) + ": cannot open module port COM" + std::to_string(com) + " (" +
               device.string() + "): " + reason;
    }
    // As the main window tries: Start, and once it fails the engine is made idle for the next try.
    static void TryStart(HeldEngine& engine, int com)
    {
        EXPECT_EQ(engine.Start(com, 115200, false), 1);
        EXPECT_EQ(engine.State.load(), msError);
        engine.State.store(msIdle);
    }

    TempPrefix prefix;
    RecordingTarget log;
};

TEST_F(PortFailureTest, EachCauseIsWrittenToStandardErrorOnceWithTheDeviceAndTheReason)
{
    const UniqueFd master = OpenPseudoTerminal();
    ASSERT_TRUE(master.IsOpen());
    const std::string slave = ::ptsname(master.Get());
    // Held as this program holds a module port: exclusive mode and the lock.
    const UniqueFd held(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_EQ(::ioctl(held.Get(), TIOCEXCL), 0);
    ASSERT_EQ(::flock(held.Get(), LOCK_EX | LOCK_NB), 0);
    const std::filesystem::path plainFile = File("not-a-tty", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Link(6, plainFile);
    Link(8, prefix.Path() / "gone");
    Link(9, slave);

    struct Case {
        const char* what;
        int com;
        std::filesystem::path device;
        const char* reason;
    };
    const Case cases[] = {
        {"no link", 7, DosDevices() / "COM7", "No such file or directory"},
        {"link to a missing path", 8, prefix.Path() / "gone", "No such file or directory"},
        {"not a tty", 6, plainFile, "Inappropriate ioctl for device"},
        {"held exclusively", 9, slave, "Device or resource busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldEngine engine(&log);
        const CapturedStderr captured;
        // The main window tries again every 4 s; the same reason is written once.
        for (int retry = 0; retry < 3; ++retry)
            TryStart(engine, c.com);
        EXPECT_EQ(captured.Lines(), std::vector<std::string>{Expected(c.com, c.device, c.reason)});
    }
}

TEST_F(PortFailureTest, AFileWithoutReadRightsIsNotOpened)
{
    const std::filesystem::path writeOnly = File("no-read-rights", std::filesystem::perms::owner_write);
    Link(10, writeOnly);
    HeldEngine engine(&log);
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
    const std::filesystem::path gone = prefix.Path() / "gone";
    const std::filesystem::path plainFile = File("not-a-tty", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const UniqueFd master = OpenPseudoTerminal();
    ASSERT_TRUE(master.IsOpen());
    HeldEngine engine(&log);
    const CapturedStderr captured;

    Link(8, gone);
    TryStart(engine, 8);
    TryStart(engine, 8);
    Link(8, plainFile);
    TryStart(engine, 8);
    Link(8, gone);
    TryStart(engine, 8);
    // A port that opens in between ends the failure: the next one is written even if it is the same.
    Link(8, ::ptsname(master.Get()));
    ASSERT_EQ(engine.Start(8, 115200, false), 0);
    engine.TearDown();
    engine.State.store(msIdle);
    Link(8, gone);
    TryStart(engine, 8);

    const std::string goneLine = Expected(8, gone, "No such file or directory");
    EXPECT_EQ(captured.Lines(),
              (std::vector<std::string>{goneLine, Expected(8, plainFile, "Inappropriate ioctl for device"), goneLine, goneLine}));
}

// --- Leaving power saving ---

TEST_F(HeldEngineTest, TearDownDuringThePowerSavingExitDoesNotWaitForIt)
{
    StartRunning();
    std::future<void> exit = std::async(std::launch::async, [&] { engine->SetPowerSaving(false); });
    ASSERT_TRUE(Eventually([&] { return log.HasProtocolLine("Power saving exit"); }));

    EXPECT_EQ(engine->TearDown(), 100);
    EXPECT_EQ(ModulePort.load(), nullptr);
    // RTS stays low for 2 s: the teardown has not waited for that.
    EXPECT_EQ(exit.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the teardown waited for the exit";
    exit.get();
}

}  // namespace
