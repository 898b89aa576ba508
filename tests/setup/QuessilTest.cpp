#include "TestPrefix.h"

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct QuessilRun {
    int exitCode = -1;
    std::vector<std::string> report;

    bool Saw(const std::string& line) const
    {
        return std::find(report.begin(), report.end(), line) != report.end();
    }
};

const std::vector<Setting> kFirstStartStored = {
    {"Modem Port", "COM3"},     {"Modem Speed", "4"},     {"Virtual Port 1", "6"}, {"Virtual Port 2", "8"},
    {"Virtual Port 3", "9"},    {"Virtual Port 4", "10"}, {"Python", "0"}};

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

class QuessilTest : public ::testing::Test {
protected:
    // Runs quessil offscreen on the test's prefix with the driver playing the script.
    QuessilRun Quessil(const std::string& script)
    {
        const std::string reportPath = (prefix.Root() / "report.txt").string();
        const std::string asan = Environment("ASAN_OPTIONS");
        const std::string tsan = Environment("TSAN_OPTIONS");
        // The driver is loaded before the sanitizer's runtime.
        ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        ::setenv("TSAN_OPTIONS", (tsan + " suppressions=" QUESSIL_TSAN_SUPPRESSIONS).c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("LD_PRELOAD", QUESSIL_DRIVER_PATH, 1);
        ::setenv("QUESSIL_SCRIPT", script.c_str(), 1);
        ::setenv("QUESSIL_REPORT", reportPath.c_str(), 1);
        char* argv[] = {const_cast<char*>(QUESSIL_PATH), nullptr};
        pid_t child = -1;
        const int spawned = ::posix_spawn(&child, QUESSIL_PATH, nullptr, nullptr, argv, environ);
        ::unsetenv("LD_PRELOAD");
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        ::setenv("TSAN_OPTIONS", tsan.c_str(), 1);

        QuessilRun run;
        int status = 0;
        if (spawned == 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
            run.exitCode = WEXITSTATUS(status);
        std::ifstream in(reportPath);
        for (std::string line; std::getline(in, line);)
            run.report.push_back(line);
        return run;
    }

    TestPrefix prefix;
};

TEST_F(QuessilTest, FirstStartShowsItsDefaultsAndApplyStoresThemWithoutDebug)
{
    const std::string png = (prefix.Root() / "quessil.png").string();
    const QuessilRun run = Quessil("geometry;state;grab " + png + ";click Button1");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Saw("geometry 166 420 369x342"));
    EXPECT_TRUE(run.Saw("state COM3|57600|COM7|COM8|COM9|COM10|0")) << ::testing::PrintToString(run.report);
    EXPECT_TRUE(run.Saw("grabbed"));
    EXPECT_EQ(StoredSettings(), kFirstStartStored);
    if (const char* keep = std::getenv("QUESSIL_PNG"))
        std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
}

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

TEST_F(QuessilTest, AClickOnTheBackgroundAppliesAndOneOnAGroupDoesNot)
{
    const QuessilRun run = Quessil("choose ComboBoxV3 not used;clickat 100 300;state;clickat 300 180");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Saw("state COM3|57600|COM7|COM8|not used|COM10|0")) << ::testing::PrintToString(run.report);
    std::vector<Setting> expected = kFirstStartStored;
    expected[4].second = "0";
    EXPECT_EQ(StoredSettings(), expected);
}

TEST_F(QuessilTest, EqualPortsAreRefusedAndNothingIsStored)
{
    const QuessilRun run = Quessil("choose ComboBoxV1 COM5;choose ComboBoxV2 COM5;click Button1;state;close");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Saw("box Error|VCOM #1 is equal to VCOM #2")) << ::testing::PrintToString(run.report);
    EXPECT_TRUE(run.Saw("state COM3|57600|COM5|COM5|COM9|COM10|0"));
    EXPECT_TRUE(StoredSettings().empty());
}

TEST_F(QuessilTest, AnApplyThatCannotStoreIsShownAndTheWindowStays)
{
    const QuessilRun run = Quessil("drop-key;choose ComboBoxV1 COM1;click Button1;state;close");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Saw("box Quessil|Failed to set data for 'Modem Port'")) << ::testing::PrintToString(run.report);
    EXPECT_TRUE(run.Saw("state COM3|57600|COM1|COM8|COM9|COM10|0"));
    EXPECT_EQ(prefix.ReadHive(), "REGEDIT4\n");
}

TEST_F(QuessilTest, CancelAndClosingStoreNothing)
{
    const std::string changes = "choose ModemPort COM1;choose ModemSpeed 9600;choose ComboBoxV1 COM1;"
                                "choose ComboBoxV2 COM2;choose ComboBoxV3 COM3;choose ComboBoxV4 COM4;tick 1;";
    for (const char* ending : {"click Button2", "close"}) {
        const QuessilRun run = Quessil(changes + ending);
        EXPECT_EQ(run.exitCode, 0) << ending;
        EXPECT_TRUE(run.Saw("window shown")) << ending;
        EXPECT_TRUE(StoredSettings().empty()) << ending;
    }
}

TEST_F(QuessilTest, ACancelThatCannotLoadIsShownAndTheWindowStaysWithTheStepsBefore)
{
    const QuessilRun run = Quessil("choose ModemSpeed 9600;choose ComboBoxV1 COM1;choose ComboBoxV2 COM2;"
                                   "choose ComboBoxV3 COM3;spoil Virtual Port 2;click Button2;state;close");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Saw("box Quessil|'x' is not a valid integer value")) << ::testing::PrintToString(run.report);
    EXPECT_TRUE(run.Saw("state COM3|57600|COM7|COM2|COM3|COM10|0")) << ::testing::PrintToString(run.report);
    EXPECT_EQ(StoredSettings(), (std::vector<Setting>{{"Virtual Port 2", "x"}}));
}

TEST_F(QuessilTest, AStoredNumberThatIsNoNumberIsShownAndEndsWithoutTheWindow)
{
    prefix.WriteHive(SettingsHive({{"Modem Speed", "abc"}}));
    const QuessilRun run = Quessil("state");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.report, (std::vector<std::string>{"box Quessil|'abc' is not a valid integer value"}));
}

}  // namespace
