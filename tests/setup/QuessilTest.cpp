/*
 * Runs the quessil executable offscreen as a child process with the preloaded driver, passing it a
 * semicolon-separated script through the environment. The results are gathered into a QuessilRun:
 * the driver's report lines, plus those stderr lines that quessil writes under its own "quessil: "
 * prefix. Each test owns a fresh TempPrefix, so the hive starts empty unless the test writes one.
 * Results are then checked against the report and against StoredSettings read back from the same
 * prefix. Spawning changes this process's environment and file-size limit and restores only part
 * of it afterwards.
 */
#include "tests/support/SettingsKey.h"
#include "tests/support/TempPrefix.h"
#include "tests/support/Unprivileged.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

// Passed to posix_spawn, so the child inherits the variables set just before the spawn.
extern char** environ;

namespace {

using support::Setting;
using support::SettingsHive;
using support::StoredSettings;
using support::TempPrefix;
using support::kNobody;

struct QuessilRun {
    int exitCode = -1;
    std::vector<std::string> report;
    std::vector<std::string> errors;  // what quessil wrote to standard error in its own name

    // Matches whole lines only, so an expected "state ..." must spell out all seven fields.
    bool Saw(const std::string& line) const
    {
        return std::find(report.begin(), report.end(), line) != report.end();
    }
};


// Keeps the permission and special bits only. A failed stat gives 0, so a missing path never
// compares equal to 0700.
unsigned ModeOf(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The order matters: StoredSettings returns values in their stored order and vectors compare
// element by element. There is no Debug entry when the hive had none.
const std::vector<Setting> kFirstStartStored = {
    {"Modem Port", "COM3"},     {"Modem Speed", "4"},     {"Virtual Port 1", "6"}, {"Virtual Port 2", "8"},
    {"Virtual Port 3", "9"},    {"Virtual Port 4", "10"}, {"Python", "0"}};

// An unset variable comes back empty, so the later restore leaves it set but empty rather than
// unset.
std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Each test gets a fresh fixture and therefore a fresh prefix.
class QuessilTest : public ::testing::Test {
protected:
    // Runs quessil offscreen on the test's prefix with the driver playing the script, under a
    // limit on the size of the files it writes when one is given, as `ulimit -f` sets it.
    QuessilRun Quessil(const std::string& script, std::optional<rlim_t> fileSizeLimit = std::nullopt)
    {
        // Both files live inside the prefix, so they are removed with it.
        const std::string reportPath = (prefix.Root() / "report.txt").string();
        const std::string errorsPath = (prefix.Root() / "stderr.txt").string();
        const std::string asan = Environment("ASAN_OPTIONS");
        const std::string tsan = Environment("TSAN_OPTIONS");
        // The driver is loaded before the sanitizer's runtime. Quessil itself has one thread; the
        // others are Qt's painting pool, synchronised inside the uninstrumented Qt libraries.
        ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        ::setenv("TSAN_OPTIONS", (tsan + " ignore_noninstrumented_modules=1").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("LD_PRELOAD", QUESSIL_DRIVER_PATH, 1);
        ::setenv("QUESSIL_SCRIPT", script.c_str(), 1);
        ::setenv("QUESSIL_REPORT", reportPath.c_str(), 1);
        // posix_spawn takes non-const argv strings, hence the cast.
        char* argv[] = {const_cast<char*>(QUESSIL_PATH), nullptr};
        // The open happens in the child only: its stderr goes to errorsPath, truncated, while this
        // process keeps its own stderr.
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0600);
        pid_t child = -1;
        // The child takes the limit with it; this process has it only while it spawns.
        rlimit ownLimit{};
        ::getrlimit(RLIMIT_FSIZE, &ownLimit);
        // Only the soft limit is lowered; the hard limit stays at its current maximum, so the soft
        // limit can be raised back afterwards without privilege.
        if (fileSizeLimit) {
            const rlimit limited{*fileSizeLimit, ownLimit.rlim_max};
            ::setrlimit(RLIMIT_FSIZE, &limited);
        }
        // posix_spawn returns an error number instead of setting errno; any nonzero result skips
        // the wait below.
        const int spawned = ::posix_spawn(&child, QUESSIL_PATH, &actions, nullptr, argv, environ);
        ::setrlimit(RLIMIT_FSIZE, &ownLimit);
        ::posix_spawn_file_actions_destroy(&actions);
        ::unsetenv("LD_PRELOAD");
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        ::setenv("TSAN_OPTIONS", tsan.c_str(), 1);

        // exitCode stays -1 if the spawn failed, the wait failed, or the child ended by a signal.
        QuessilRun run;
        int status = 0;
        if (spawned == 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
            run.exitCode = WEXITSTATUS(status);
        // A report file that was never written leaves report empty; the failed-start test depends
        // on this.
        std::ifstream in(reportPath);
        for (std::string line; std::getline(in, line);)
            run.report.push_back(line);
        std::ifstream errors(errorsPath);
        for (std::string line; std::getline(errors, line);) {
            // rfind at position 0 is a prefix test; sanitizer output and Qt warnings without the
            // prefix are dropped.
            if (line.rfind("quessil: ", 0) == 0)
                run.errors.push_back(line);
        }
        return run;
    }

    // Constructed before the test body, so ARDEVO_PREFIX is already set when Quessil spawns the
    // child.
    TempPrefix prefix;
};

// The stored values are list indices rather than texts: the speed list shows 57600 but stores "4".
// The exact geometry line fails on any layout change.
TEST_F(QuessilTest, FirstStartShowsItsDefaultsAndApplyStoresThemWithoutDebug)
{
    const std::string png = (prefix.Root() / "quessil.png").string();
    const QuessilRun run = Quessil("geometry;state;grab " + png + ";click Button1");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Saw("geometry 166 420 369x342"));
    EXPECT_TRUE(run.Saw("state COM3|57600|COM7|COM8|COM9|COM10|0")) << ::testing::PrintToString(run.report);
    EXPECT_TRUE(run.Saw("grabbed"));
    EXPECT_EQ(StoredSettings(), kFirstStartStored);
    // Setting QUESSIL_PNG keeps a copy of the grabbed picture after the prefix is removed.
    if (const char* keep = std::getenv("QUESSIL_PNG"))
        std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
}

// Index 0 shows COM1 in Virtual Port 1 but "not used" in ports 3 and 4, so the lists differ; "2"
// in port 2 shows COM2. Apply writes every value back unchanged, including Debug, in the stored
// order.
TEST_F(QuessilTest, ApplyKeepsPortsThatArdevoChanloomLeftUnusedAndDebugAsStored)
{
    prefix.WriteHive(SettingsHive({{"Debug", "2"},
                                   {"Modem Port", "COM5"},
                                   {"Modem Speed", "7"},
                                   {"Virtual Port 1", "0"},
                                   {"Virtual Port 2", "2"},
                                   {"Virtual Port 3", "0"},
                                   {"Virtual Port 4", "0"},
                                   {"Python", "1"}}));
    const QuessilRun run = Quessil("state;click Button1");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Saw("state COM5|460800|COM1|COM2|not used|not used|1")) << ::testing::PrintToString(run.report);
    EXPECT_EQ(StoredSettings(), (std::vector<Setting>{{"Debug", "2"},
                                                      {"Modem Port", "COM5"},
                                                      {"Modem Speed", "7"},
                                                      {"Virtual Port 1", "0"},
                                                      {"Virtual Port 2", "2"},
                                                      {"Virtual Port 3", "0"},
                                                      {"Virtual Port 4", "0"},
                                                      {"Python", "1"}}));
}

// The first click stores the values with port 3 at index 0. The state step in between shows the
// window is still open. The second click, on a group, adds nothing, so the stored values still
// equal expected.
TEST_F(QuessilTest, AClickOnTheBackgroundAppliesAndOneOnAGroupDoesNot)
{
    const QuessilRun run = Quessil("choose ComboBoxV3 not used;clickat 100 300;state;clickat 300 180");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Saw("state COM3|57600|COM7|COM8|not used|COM10|0")) << ::testing::PrintToString(run.report);
    std::vector<Setting> expected = kFirstStartStored;
    // Entry 4 of kFirstStartStored is Virtual Port 3; "not used" is index 0 in its list.
    expected[4].second = "0";
    EXPECT_EQ(StoredSettings(), expected);
}

TEST_F(QuessilTest, EqualPortsAreRefusedAndNothingIsStored)
{
    // The window stays open after the refusal, so the script can still read the state and close
    // it.
    const QuessilRun run = Quessil("choose ComboBoxV1 COM5;choose ComboBoxV2 COM5;click Button1;state;close");
    EXPECT_EQ(run.exitCode, 0);
    // Offscreen nobody can answer a box: it goes to standard error and is answered with OK.
    EXPECT_EQ(run.errors, std::vector<std::string>{"quessil: Error: VCOM #1 is equal to VCOM #2"});
    EXPECT_TRUE(run.Saw("state COM3|57600|COM5|COM5|COM9|COM10|0"));
    EXPECT_TRUE(StoredSettings().empty());
}

TEST_F(QuessilTest, AnApplyThatCannotStoreIsShownAndTheWindowStays)
{
    // drop-key empties the hive before Apply, so the first value, Modem Port, already fails. The
    // hive stays exactly as drop-key wrote it.
    const QuessilRun run = Quessil("drop-key;choose ComboBoxV1 COM1;click Button1;state;close");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors, std::vector<std::string>{"quessil: Quessil: Failed to set data for 'Modem Port'"});
    EXPECT_TRUE(run.Saw("state COM3|57600|COM1|COM8|COM9|COM10|0"));
    EXPECT_EQ(prefix.ReadHive(), "REGEDIT4\n");
}

// A file-size limit that the settings outgrow fails their store, as a full disk does, instead of
// ending Quessil on the spot: the first value still fits, the second is refused with its message,
// and the window stays and ends as usual.
TEST_F(QuessilTest, AFileSizeLimitFailsTheStoreAndQuessilGoesOn)
{
    // The limit is 150 bytes, passed through to RLIMIT_FSIZE for the child only.
    const QuessilRun run = Quessil("choose ComboBoxV1 COM1;click Button1;state;close", 150);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors, std::vector<std::string>{"quessil: Quessil: Failed to set data for 'Modem Speed'"});
    // After the failed store the lists keep the choice made before Apply.
    EXPECT_TRUE(run.Saw("state COM3|57600|COM1|COM8|COM9|COM10|0"));
}

TEST_F(QuessilTest, CancelAndClosingStoreNothing)
{
    // Every list and the checkbox are changed, so a store of any one value would show in
    // StoredSettings.
    const std::string changes = "choose ModemPort COM1;choose ModemSpeed 9600;choose ComboBoxV1 COM1;"
                                "choose ComboBoxV2 COM2;choose ComboBoxV3 COM3;choose ComboBoxV4 COM4;tick 1;";
    // Button2 is treated as Cancel. Both endings share one prefix, so the empty check after the
    // first run also proves the second run starts from an empty hive.
    for (const char* ending : {"click Button2", "close"}) {
        const QuessilRun run = Quessil(changes + ending);
        EXPECT_EQ(run.exitCode, 0) << ending;
        EXPECT_TRUE(run.Saw("window shown")) << ending;
        EXPECT_TRUE(StoredSettings().empty()) << ending;
    }
}

// spoil leaves only Modem Speed "x" in the hive, and Cancel then reloads. ModemPort comes back as
// COM3, while the speed and the three changed port lists keep the script's choices. Cancel writes
// nothing, so the spoiled value stays stored.
TEST_F(QuessilTest, ACancelThatCannotLoadIsShownAndTheWindowStaysWithTheStepsBefore)
{
    const QuessilRun run = Quessil("choose ModemPort COM1;choose ModemSpeed 9600;choose ComboBoxV1 COM1;"
                                   "choose ComboBoxV2 COM2;choose ComboBoxV3 COM3;spoil Modem Speed;click Button2;"
                                   "state;close");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errors, std::vector<std::string>{"quessil: Quessil: 'x' is not a valid integer value"});
    EXPECT_TRUE(run.Saw("state COM3|9600|COM1|COM2|COM3|COM10|0")) << ::testing::PrintToString(run.report);
    EXPECT_EQ(StoredSettings(), (std::vector<Setting>{{"Modem Speed", "x"}}));
}

// A start that fails shows why and ends with a failure, without the window.
TEST_F(QuessilTest, AFailedStartIsShownAndEndsWithStatusOne)
{
    // One failed start: a label for the trace, the hive to write, and the single expected stderr
    // line.
    struct Case {
        const char* what;
        std::string hive;
        std::string shown;
    };
    const Case cases[] = {
        {"a stored number that is no number", SettingsHive({{"Modem Speed", "fast"}}),
         "quessil: Quessil: 'fast' is not a valid integer value"},
        {"a settings file that cannot be parsed", "REGEDIT4\n\nnonsense\n",
         "quessil: Quessil: Cannot parse " + (prefix.Root() / "system.reg").string() +
             ", line 3: neither a key nor a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Overwrites the previous case's hive in the shared prefix.
        prefix.WriteHive(c.hive);
        const QuessilRun run = Quessil("state");
        EXPECT_EQ(run.exitCode, 1);
        // An empty report means the driver never saw the window, not even "window shown".
        EXPECT_TRUE(run.report.empty()) << ::testing::PrintToString(run.report);
        EXPECT_EQ(run.errors, std::vector<std::string>{c.shown});
    }
}

// A stored port index out of its list or no number selects nothing in its own list only.
TEST_F(QuessilTest, ABadStoredPortIndexSelectsNothingInItsOwnListOnly)
{
    // "abc" is not a number and 30 is outside its list. Only ports 2 and 3 show empty text, and no
    // error is printed.
    prefix.WriteHive(SettingsHive({{"Virtual Port 2", "abc"}, {"Virtual Port 3", "30"}}));
    const QuessilRun run = Quessil("state;close");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Saw("state COM3|57600|COM7|||COM10|0")) << ::testing::PrintToString(run.report);
    EXPECT_TRUE(run.errors.empty()) << ::testing::PrintToString(run.errors);
}

// Quessil checks the prefix as ArdevoChanloom does. A test running as root makes another user's
// prefix by handing it to the user nobody.
TEST_F(QuessilTest, APrefixOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a directory to another user";
    // Giving the prefix to kNobody makes it another user's prefix for quessil.
    ASSERT_EQ(::chown(prefix.Root().c_str(), kNobody, kNobody), 0);
    const QuessilRun run = Quessil("state;close");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(run.Saw("window shown"));
    // The uid in the message is kNobody's value.
    EXPECT_EQ(run.errors, std::vector<std::string>{"quessil: " + prefix.Root().string() +
                                                   ": owned by another user (uid 65534); not used"});
}

TEST_F(QuessilTest, APrefixThatOthersMayWriteIsSetBackTo0700)
{
    // Group and others get write access; quessil is expected to put the mode back to 0700 and
    // still show the window.
    ASSERT_EQ(::chmod(prefix.Root().c_str(), 0777), 0);
    const QuessilRun run = Quessil("state;close");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Saw("window shown"));
    EXPECT_EQ(ModeOf(prefix.Root()), 0700u);
    EXPECT_EQ(run.errors, std::vector<std::string>{"quessil: " + prefix.Root().string() +
                                                   ": group or others could write to it; mode set back to 0700"});
}

}  // namespace
