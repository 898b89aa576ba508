// The rule by which a virtual port claims its name in dosdevices/, with runs of the program played
// by child processes that publish a name and live on or are killed.

#include "platform/qt/PortLink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ComName.h"
#include "platform/Registry.h"
#include "platform/qt/IFTVirtualSerialPort.h"
#include "tests/support/PlantedFile.h"
#include "tests/support/PseudoTerminal.h"
#include "tests/support/TempPrefix.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPort = 7;
constexpr std::size_t kMostTerminalsTaken = 64;  // the kernel gives out the lowest free number

// Another run of the program in a child process: it publishes the name for a terminal of its own
// and holds both until it is killed.
class OtherRun {
public:
    explicit OtherRun(const fs::path& link)
    {
        std::array<int, 2> pipe{};
        if (::pipe2(pipe.data(), O_CLOEXEC) == -1)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe[0]);
            Run(link, pipe[1]);
        }
        ::close(pipe[1]);
        terminal_ = ReadLine(pipe[0]);
        ::close(pipe[0]);
    }
    ~OtherRun() { Kill(); }
    OtherRun(const OtherRun&) = delete;
    OtherRun& operator=(const OtherRun&) = delete;

    // The terminal its link leads to; empty when it could not publish the name.
    const std::string& Terminal() const { return terminal_; }

    // As the kernel ends a run killed with SIGKILL: nothing of it is withdrawn.
    void Kill()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    [[noreturn]] static void Run(const fs::path& link, int report)
    {
        try {
            const support::PseudoTerminal terminal;
            PortLink::Claim(link);
            const PortLink published(link, terminal.slave);
            const std::string line = terminal.slave + "\n";
            if (::write(report, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
                for (;;)
                    ::pause();
            }
        } catch (const EVirtualSerialPortError&) {
        }
        ::_exit(1);
    }

    static std::string ReadLine(int fd)
    {
        std::string line;
        char c = 0;
        pollfd ready{fd, POLLIN, 0};
        while (::poll(&ready, 1, support::kPatienceMs) == 1 && ::read(fd, &c, 1) == 1 && c != '\n')
            line += c;
        return c == '\n' ? line : std::string();
    }

    pid_t pid_ = -1;
    std::string terminal_;
};

// What a case leaves in place while the name is claimed: terminals held as other programs hold
// them, a run that lives, this run's own port.
struct Scene {
    std::vector<std::unique_ptr<support::PseudoTerminal>> terminals;
    std::unique_ptr<OtherRun> run;
    std::unique_ptr<PortLink> own;

    const std::string& HoldTerminal()
    {
        terminals.push_back(std::make_unique<support::PseudoTerminal>());
        return terminals.back()->slave;
    }

    // Another program opens terminals at once until it holds the number that was given up.
    bool TakeNumberOf(const std::string& terminal)
    {
        if (!support::WaitUntil([&] { return !fs::exists(terminal); }))
            return false;
        while (!fs::exists(terminal) && terminals.size() < kMostTerminalsTaken)
            HoldTerminal();
        return fs::exists(terminal);
    }

    // A run made its link and was killed, and its terminal's number went to another program.
    void KilledRunsNumberReused(const fs::path& link)
    {
        OtherRun killed(link);
        ASSERT_FALSE(killed.Terminal().empty());
        killed.Kill();
        ASSERT_TRUE(TakeNumberOf(killed.Terminal()));
    }
};

// The entry as it stands: what it is, and where it leads when it is a link.
std::pair<fs::file_type, fs::path> EntryOf(const fs::path& link)
{
    std::error_code error;
    const fs::file_type type = fs::symlink_status(link, error).type();
    return {type, type == fs::file_type::symlink ? fs::read_symlink(link, error) : fs::path()};
}

std::vector<std::string> ListedPorts()
{
    TRegistry registry;
    if (!registry.OpenKeyReadOnly("\\Hardware\\Devicemap\\Serialcomm"))
        return {};
    std::vector<std::string> names;
    for (const std::string& terminal : registry.GetValueNames())
        names.push_back(registry.ReadString(terminal));
    return names;
}

class PortLinkTest : public ::testing::Test {
protected:
    fs::path Link() const { return com::Entry(kPort); }

    support::TempPrefix prefix_;
};

TEST_F(PortLinkTest, ClaimingReplacesOnlyWhatNoLiveOwnerHolds)
{
    struct Case {
        const char* what;
        std::function<void(Scene&, const fs::path&)> make;
        bool replaced;
    };
    const std::vector<Case> cases{
        {"free", [](Scene&, const fs::path&) {}, true},
        {"a killed run's, its number reused by another program at once",
         [](Scene& scene, const fs::path& link) { scene.KilledRunsNumberReused(link); }, true},
        {"the same with the clock set back since",
         [](Scene& scene, const fs::path& link) {
             scene.KilledRunsNumberReused(link);
             const timespec anHourAhead[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), anHourAhead, AT_SYMLINK_NOFOLLOW), 0);
         },
         true},
        {"a killed run's, its terminal gone",
         [](Scene&, const fs::path& link) {
             OtherRun killed(link);
             ASSERT_FALSE(killed.Terminal().empty());
             killed.Kill();
             ASSERT_TRUE(support::WaitUntil([&] { return !fs::exists(killed.Terminal()); }));
         },
         true},
        {"an unmarked link, its terminal gone",
         [](Scene&, const fs::path& link) { fs::create_symlink("/dev/pts/99999", link); }, true},
        {"this run's own port",
         [](Scene& scene, const fs::path& link) { scene.own = std::make_unique<PortLink>(link, scene.HoldTerminal()); },
         false},
        {"another run's live port",
         [](Scene& scene, const fs::path& link) {
             scene.run = std::make_unique<OtherRun>(link);
             ASSERT_FALSE(scene.run->Terminal().empty());
         },
         false},
        {"another's live terminal (a module on a pseudo-terminal)",
         [](Scene& scene, const fs::path& link) { fs::create_symlink(scene.HoldTerminal(), link); }, false},
        {"a killed run's mark, its link since set to another's live terminal",
         [](Scene& scene, const fs::path& link) {
             OtherRun killed(link);
             ASSERT_FALSE(killed.Terminal().empty());
             const std::string other = scene.HoldTerminal();  // while the run's number is taken
             killed.Kill();
             fs::remove(link);
             fs::create_symlink(other, link);
         },
         false},
        {"not a link", [](Scene&, const fs::path& link) { std::ofstream(link) << "mine"; }, false},
        {"a link out of /dev/pts/", [](Scene&, const fs::path& link) { fs::create_symlink("/dev/null", link); },
         false},
    };
    for (const Case& c : cases) {
        fs::remove_all(prefix_.DosDevices());
        fs::create_directories(prefix_.DosDevices());
        Scene scene;
        c.make(scene, Link());
        if (::testing::Test::HasFatalFailure())
            return;
        const auto before = EntryOf(Link());
        if (!c.replaced) {
            EXPECT_THROW(PortLink::Claim(Link()), EVirtualSerialPortError) << c.what;
            EXPECT_EQ(EntryOf(Link()), before) << c.what;
            continue;
        }
        try {
            PortLink::Claim(Link());
        } catch (const EVirtualSerialPortError& error) {
            ADD_FAILURE() << c.what << ": " << error.what();
            continue;
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(Link()))) << c.what;
        support::PseudoTerminal mine;
        std::optional<PortLink> made;
        EXPECT_NO_THROW(made.emplace(Link(), mine.slave)) << c.what;
        EXPECT_EQ(fs::read_symlink(Link()), mine.slave) << c.what;
        EXPECT_EQ(ListedPorts(), std::vector<std::string>{com::Name(kPort)}) << c.what;
        made.reset();
        EXPECT_FALSE(fs::exists(fs::symlink_status(Link()))) << c.what;
        EXPECT_EQ(ListedPorts(), std::vector<std::string>()) << c.what;
    }
}

// A mark is taken only by the rule of every file the programs keep in the prefix. Anything else at
// its name takes the name, whether a stale link stands beside it or not: the claim does not wait
// on it (a named pipe), write through it (a hard link, another user's file) or remove it, and says
// why.
TEST_F(PortLinkTest, AMarkThatIsNoRegularFileOfTheUsersAloneTakesTheNameAndIsLeftAsItIs)
{
    using support::PlantedFile;
    const PlantedFile planted;
    const fs::path mark = prefix_.DosDevices() / ".COM7.owner";
    const fs::path gone = "/dev/pts/99999";
    const support::PseudoTerminal mine;
    for (const bool staleLink : {true, false}) {
        for (const PlantedFile::Kind kind : PlantedFile::Kinds()) {
            SCOPED_TRACE((staleLink ? "beside a stale link: " : "without a link: ") + PlantedFile::What(kind));
            fs::remove_all(prefix_.DosDevices());
            fs::create_directories(prefix_.DosDevices());
            if (staleLink)
                fs::create_symlink(gone, Link());
            if (!planted.Plant(kind, mark))
                continue;  // another user's file needs the superuser
            const auto before = EntryOf(Link());
            const std::optional<std::string> refusal = support::RunInChildWithin([&] {
                try {
                    PortLink::Claim(Link());
                    const PortLink made(Link(), mine.slave);
                    return std::string("the port was made");
                } catch (const EVirtualSerialPortError& error) {
                    return std::string(error.what());
                }
            });
            EXPECT_EQ(refusal, Link().string() + " is taken: " + PlantedFile::Refusal(kind, mark))
                << (refusal ? "" : "no answer: the claim waited or died");
            EXPECT_EQ(planted.Changes(kind, mark), "");
            EXPECT_EQ(EntryOf(Link()), before);
        }
    }
}

}  // namespace
