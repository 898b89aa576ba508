/*
 * Checks the settings functions on top of the registry, CreateSettingsKey, ReadSetting with its
 * default and WriteSetting, on the Chanloom key of a fresh prefix. The tests pin down that reading
 * stores only Debug, that empty or dataless values read as missing, which stored types raise, how
 * missing write rights or a deleted key fail, and that two processes writing at once keep every
 * value.
 */
#include "tests/support/SettingsKey.h"
#include "tests/support/TempPrefix.h"
#include "tests/support/Unprivileged.h"

#include "platform/Registry.h"
#include "settings/SettingsStore.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using support::RaisedMessage;
using support::RunUnprivileged;
using support::Setting;
using support::StoredSettings;
using support::TempPrefix;

// The hive text up to and including the Chanloom section header.
const std::string kHeader = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n";

class SettingsStoreTest : public ::testing::Test {
protected:
    TempPrefix prefix;
};

TEST_F(SettingsStoreTest, FirstRunCreatesTheKeyAndOnlyDebugIsWrittenByReading)
{
    // Unlike a single TRegistry::CreateKey, this writes every parent, SOFTWARE\\Ardevo included.
    CreateSettingsKey();
    EXPECT_EQ(prefix.ReadHive(),
              "REGEDIT4\n"
              "\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
              "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo]\n"
              "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n");

    // Debug gives and stores 0 whatever default is passed; other missing names give their default
    // and store nothing.
    EXPECT_EQ(ReadSetting("Debug", "7"), "0");
    EXPECT_EQ(ReadSetting("Modem Port", "COM3"), "COM3");
    EXPECT_EQ(ReadSetting("Virtual Port 3", "0"), "0");
    EXPECT_EQ(StoredSettings(), (std::vector<Setting>{{"Debug", "0"}}));

    // A second call on an existing key changes nothing.
    CreateSettingsKey();
    EXPECT_EQ(StoredSettings(), (std::vector<Setting>{{"Debug", "0"}}));
}

TEST_F(SettingsStoreTest, EmptyValuesReadAsMissingAndOnlyDebugIsRewritten)
{
    prefix.WriteHive(kHeader + "\"Modem Port\"=\"\"\n\"Debug\"=\"\"\n");
    EXPECT_EQ(ReadSetting("Modem Port", "COM3"), "COM3");
    EXPECT_EQ(ReadSetting("DEBUG", "5"), "5");  // the rule compares the name with case
    EXPECT_EQ(prefix.ReadHive(), kHeader + "\"Modem Port\"=\"\"\n\"Debug\"=\"\"\n");
    // Only the exact spelling Debug is rewritten, as 0.
    EXPECT_EQ(ReadSetting("Debug", "5"), "0");
    EXPECT_EQ(prefix.ReadHive(), kHeader + "\"Modem Port\"=\"\"\n\"Debug\"=\"0\"\n");
}

TEST_F(SettingsStoreTest, ReadsTextsAsStored)
{
    prefix.WriteHive(kHeader +
                     "\"Debug\"=\"x\"\n"
                     "\"Modem Port\"=\" COM4 \"\n"
                     "\"Expand\"=hex(2):25,41,25,00\n"
                     "\"Cut\"=hex(1):31,00,32,00\n"
                     "\"Multi\"=hex(7):\n"
                     "\"Binary\"=hex:\n");
    // Texts come back unchanged, blanks included; hex(2) and hex(1) data read as text up to the
    // first zero byte, so Cut gives 1; empty hex(7) and hex data read as missing and give the
    // default.
    EXPECT_EQ(ReadSetting("Debug", "0"), "x");
    EXPECT_EQ(ReadSetting("Modem Port", "COM3"), " COM4 ");
    EXPECT_EQ(ReadSetting("Expand", "d"), "%A%");
    EXPECT_EQ(ReadSetting("Cut", "d"), "1");
    EXPECT_EQ(ReadSetting("Multi", "d"), "d");
    EXPECT_EQ(ReadSetting("Binary", "d"), "d");
}

TEST_F(SettingsStoreTest, AValueOfAnotherTypeWithDataRaises)
{
    prefix.WriteHive(kHeader + "\"Modem Speed\"=dword:00000004\n\"Blob\"=hex:01\n");
    // A dword, or hex data that is not empty, raises instead of falling back to the default.
    EXPECT_EQ(RaisedMessage([] { ReadSetting("Modem Speed", "4"); }), "Invalid data type for 'Modem Speed'");
    EXPECT_EQ(RaisedMessage([] { ReadSetting("Blob", "4"); }), "Invalid data type for 'Blob'");
}

TEST_F(SettingsStoreTest, APrefixWithoutWriteRightsCannotCreateTheKey)
{
    // The prefix root loses write rights, so the hive cannot be created; the checks run
    // unprivileged because the superuser is not bound by these rights.
    std::filesystem::permissions(prefix.Root(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
    EXPECT_TRUE(RunUnprivileged([] {
        // The create and the write must raise while the read still gives its default.
        return RaisedMessage(CreateSettingsKey) == "Failed to create key SOFTWARE" &&
               ReadSetting("Modem Port", "COM3") == "COM3" &&
               RaisedMessage([] { WriteSetting("Python", "1"); }) == "Failed to set data for 'Python'";
    }));
    EXPECT_FALSE(std::filesystem::exists(prefix.Hive()));
}

TEST_F(SettingsStoreTest, ADeletedKeyGivesDefaultsAndRefusesWrites)
{
    CreateSettingsKey();
    WriteSetting("Modem Port", "COM5");
    prefix.WriteHive("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo]\n");

    // A missing key reads as defaults, but reading Debug raises because it tries to store 0.
    EXPECT_EQ(ReadSetting("Modem Port", "COM3"), "COM3");
    EXPECT_EQ(RaisedMessage([] { ReadSetting("Debug", "0"); }), "Failed to set data for 'Debug'");
    EXPECT_EQ(RaisedMessage([] { WriteSetting("Python", "1"); }), "Failed to set data for 'Python'");
    EXPECT_EQ(prefix.ReadHive(), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo]\n");
}

TEST_F(SettingsStoreTest, TwoProcessesWritingAtOnceLoseNoValue)
{
    constexpr int kValuesEach = 40;
    CreateSettingsKey();
    std::vector<pid_t> writers;
    for (const char* name : {"A", "B"}) {
        // Two children each write 40 distinct names at the same time; a lost update would show up
        // as a missing name.
        const pid_t child = ::fork();
        if (child == 0) {
            try {
                for (int i = 0; i < kValuesEach; ++i)
                    WriteSetting(name + std::to_string(i), std::to_string(i));
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        writers.push_back(child);
    }
    for (const pid_t writer : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    const std::vector<Setting> stored = StoredSettings();
    for (const char* name : {"A", "B"}) {
        for (int i = 0; i < kValuesEach; ++i) {
            const Setting expected{name + std::to_string(i), std::to_string(i)};
            EXPECT_NE(std::find(stored.begin(), stored.end(), expected), stored.end()) << expected.first;
        }
    }
    // Exactly 80 values: no Debug, since CreateSettingsKey does not store it and nothing was read.
    EXPECT_EQ(stored.size(), 2u * kValuesEach);
}

}  // namespace
