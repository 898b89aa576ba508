/*
 * Checks TRegistry, which keeps keys and string values in a REGEDIT4 text hive in the test prefix.
 * Each test starts from a fresh prefix, plants or writes the hive, drives the registry calls and
 * compares the file byte for byte. The tests pin down how the hive is rewritten on each write,
 * which hand edits are read and which raise with the file and line, case-blind matching of keys
 * and names, refusal of lock and hive files that are not the user's own regular files, and a
 * read-only key built from the dosdevices links.
 */
#include "tests/support/PlantedFile.h"
#include "tests/support/SettingsKey.h"
#include "tests/support/TempPrefix.h"
#include "tests/support/Wait.h"

#include "platform/Registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using support::PlantedFile;
using support::RaisedMessage;
using support::TempPrefix;

// Given without a root; the hive shows it under HKEY_LOCAL_MACHINE.
const std::string kKey = "SOFTWARE\\Ardevo\\Chanloom";

class RegistryTest : public ::testing::Test {
protected:
    // A member, so it is built before each test body and destroyed after it; every test,
    // parameterised ones included, works on its own hive.
    TempPrefix prefix;
};

TEST_F(RegistryTest, WritesKeysAndTextsInTheHiveFormat)
{
    TRegistry registry;
    // Each CreateKey writes one section header; the intermediate SOFTWARE\\Ardevo is not written
    // by this call, as the expected text shows.
    registry.CreateKey("SOFTWARE");
    registry.CreateKey(kKey);
    ASSERT_TRUE(registry.OpenKey(kKey));
    registry.WriteString("Modem Port", "COM3");
    registry.WriteString("Quote", "a\"b\\c");
    // Writing an existing name replaces its value in place, so Modem Port stays before Quote.
    registry.WriteString("Modem Port", "COM4");

    // Inside quotes a double quote and a backslash are written with a backslash before them;
    // ReadString gives the unescaped text back.
    EXPECT_EQ(prefix.ReadHive(),
              "REGEDIT4\n"
              "\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
              "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n"
              "\"Modem Port\"=\"COM4\"\n"
              "\"Quote\"=\"a\\\"b\\\\c\"\n");
    EXPECT_EQ(registry.ReadString("Quote"), "a\"b\\c");
}

TEST_F(RegistryTest, KeepsWhatItDoesNotKnowThroughAWrite)
{
    // CRLF line ends, hex data over two lines, a default value, another root, a hex(1) text, a key
    // named twice.
    prefix.WriteHive(
        "REGEDIT4\r\n\r\n"
        "[HKEY_CURRENT_USER\\Other]\r\n"
        "@=\"default\"\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\r\n"
        "\"Count\"=dword:0000000a\r\n"
        "\"Blob\"=hex:01,02,\\\r\n"
        "  03\r\n"
        "\"Path\"=hex(2):25,41,25,00\r\n"
        "\"Cut\"=hex(1):31,00,32,00\r\n"
        "\"Lines\"=hex(1):61,0a,62,00\r\n"
        "\"Empty\"=\"\"\r\n"
        "[hkey_current_user\\other]\r\n"
        "\"Second\"=\"2\"\r\n");
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kKey));
    registry.WriteString("New", "x");

    // The rewrite keeps the unknown types as stored, joins the continued hex line into one, merges
    // the second spelling of HKEY_CURRENT_USER\\Other into the first section under its first
    // spelling, writes LF line ends and appends the new value last in its key.
    EXPECT_EQ(prefix.ReadHive(),
              "REGEDIT4\n"
              "\n[HKEY_CURRENT_USER\\Other]\n"
              "@=\"default\"\n"
              "\"Second\"=\"2\"\n"
              "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n"
              "\"Count\"=dword:0000000a\n"
              "\"Blob\"=hex:01,02,03\n"
              "\"Path\"=hex(2):25,41,25,00\n"
              "\"Cut\"=hex(1):31,00,32,00\n"
              "\"Lines\"=hex(1):61,0a,62,00\n"
              "\"Empty\"=\"\"\n"
              "\"New\"=\"x\"\n");
}

TEST_F(RegistryTest, ReadsAHiveEditedByHandAsTheFormatAllows)
{
    struct Case {
        const char* what;
        const char* text;
    };
    const Case cases[] = {
        {"blanks after the closing quote and bracket",
         "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom] \n\"Modem Port\"=\"COM3\"  \n"
         "\"Debug\"=\"2\"\t\n"},
        {"indented lines",
         "  REGEDIT4\n\n\t[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n  \"Modem Port\"=\"COM3\"\n"
         "\t \"Debug\"=\"2\"\n"},
        {"comment lines",
         "; settings of the multiplexer\nREGEDIT4\n; the module\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n"
         "  ; where it is\n\"Modem Port\"=\"COM3\"\n;\"Debug\"=\"1\"\n;\n\"Debug\"=\"2\"\n; end"},
        {"blank lines anywhere",
         "\n \t\nREGEDIT4\n\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n\n\"Modem Port\"=\"COM3\"\n \t \n"
         "\"Debug\"=\"2\"\n\n\n"},
        {"CRLF line ends with blanks before them",
         "REGEDIT4 \r\n\r\n [HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\t\r\n\"Modem Port\"=\"COM3\" \r\n"
         "  ; a comment\r\n\"Debug\"=\"2\"\r\n"},
    };
    // Each case writes the hive again and uses a new TRegistry, so nothing read in one case
    // carries into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prefix.WriteHive(c.text);
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey(kKey));
        EXPECT_EQ(registry.ReadString("Modem Port"), "COM3");
        EXPECT_EQ(registry.ReadString("Debug"), "2");
        // A write keeps every value; the comments go.
        registry.WriteString("Python", "1");
        // Leading and trailing blanks, CR and extra blank lines are dropped too, so every case is
        // rewritten to this same text; the commented-out Debug of 1 is never taken.
        EXPECT_EQ(prefix.ReadHive(),
                  "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n"
                  "\"Modem Port\"=\"COM3\"\n\"Debug\"=\"2\"\n\"Python\"=\"1\"\n");
    }
}

TEST_F(RegistryTest, MatchesKeysAndNamesWithoutCaseAndKeepsTheFirstSpelling)
{
    prefix.WriteHive("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Ardevo\\Chanloom]\n\"Modem Port\"=\"COM3\"\n");
    TRegistry registry;
    // A leading backslash is accepted and each part of the path matches without case.
    ASSERT_TRUE(registry.OpenKey("\\SOFTWARE\\ARDEVO\\chanloom"));
    EXPECT_EQ(registry.ReadString("MODEM PORT"), "COM3");
    // Replaces the existing value; the name keeps its stored spelling Modem Port.
    registry.WriteString("modem port", "COM5");
    // A key that already exists under another spelling adds no section.
    registry.CreateKey("SOFTWARE\\ARDEVO");

    EXPECT_EQ(prefix.ReadHive(),
              "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Ardevo\\Chanloom]\n\"Modem Port\"=\"COM5\"\n");
}

TEST_F(RegistryTest, WritesNothingToAMissingKeyOrWithoutAnOpenKey)
{
    TRegistry registry;
    // OpenKey does not create a missing key; afterwards ReadString gives an empty text,
    // WriteString throws and no hive file is made.
    EXPECT_FALSE(registry.OpenKey(kKey));
    EXPECT_EQ(registry.ReadString("Debug"), "");
    EXPECT_THROW(registry.WriteString("Debug", "0"), ERegistryException);
    EXPECT_FALSE(std::filesystem::exists(prefix.Hive()));
}

// A hive text that must be rejected, and the line, counted from 1, that the error message must
// name.
struct BrokenHive {
    const char* text;
    int line;
};

// Derives from RegistryTest so each value gets its own fresh prefix.
class BrokenHiveTest : public RegistryTest, public ::testing::WithParamInterface<BrokenHive> {};

TEST_P(BrokenHiveTest, RaisesWithFileAndLineAndLeavesTheFile)
{
    prefix.WriteHive(GetParam().text);
    const std::string where = prefix.Hive().string() + ", line " + std::to_string(GetParam().line);
    TRegistry registry;
    try {
        // CreateKey reads the hive before writing, so it raises at the broken line.
        registry.CreateKey(kKey);
        FAIL() << "no exception";
    } catch (const ERegistryException& error) {
        EXPECT_NE(error.Message().find(where), std::string::npos) << error.Message();
    }
    EXPECT_THROW(registry.OpenKeyReadOnly(kKey), ERegistryException);
    // The failed calls leave the hive exactly as planted.
    EXPECT_EQ(prefix.ReadHive(), GetParam().text);
}

// Rejected are a wrong header, a value before any key, an unclosed bracket or quote, a backslash
// escape other than quote or backslash, a dword of two digits, a bad hex digit, a continuation at
// the end of the file, and blanks around the equals sign. Comments are accepted only on lines of
// their own starting with a semicolon after optional blanks; a trailing comment or a hash line
// raises.
INSTANTIATE_TEST_SUITE_P(Lines, BrokenHiveTest,
                         ::testing::Values(BrokenHive{"REGEDIT5\n", 1},
                                           BrokenHive{"REGEDIT4\n\"a\"=\"b\"\n", 2},
                                           BrokenHive{"REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A\n", 3},
                                           BrokenHive{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"b\n", 3},
                                           BrokenHive{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"b\\n\"\n", 3},
                                           BrokenHive{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=dword:12\n", 3},
                                           BrokenHive{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\n\"a\"=hex:1g\n", 4},
                                           BrokenHive{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex:01,\\\n", 3},
                                           BrokenHive{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\" = \"b\"\n", 3},
                                           // What a hand-edited file may hold beyond blanks and comment lines.
                                           BrokenHive{"\n; settings\n  REGEDIT5\n", 3},
                                           BrokenHive{"REGEDIT4\n; c\n\n  \"a\"=\"b\"\n", 4},
                                           BrokenHive{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A] ; note\n", 2},
                                           BrokenHive{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"b\" ; note\n", 3},
                                           BrokenHive{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n# note\n", 3},
                                           BrokenHive{"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\n  ;\n\tx\n", 5}));

// Each write reads the hive again rather than using what OpenKey saw, so a broken hand edit made
// after the open makes the write raise at its line and leaves the file as it was.
TEST_F(RegistryTest, AWriteLeavesAHiveThatBrokeAfterTheKeyWasOpened)
{
    TRegistry registry;
    registry.CreateKey(kKey);
    ASSERT_TRUE(registry.OpenKey(kKey));
    const std::string edited = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n\"Debug\"=2\n";
    prefix.WriteHive(edited);
    try {
        registry.WriteString("Python", "1");
        FAIL() << "no exception";
    } catch (const ERegistryException& error) {
        EXPECT_NE(error.Message().find(prefix.Hive().string() + ", line 3"), std::string::npos) << error.Message();
    }
    EXPECT_EQ(prefix.ReadHive(), edited);
}

// The lock is taken by the rule of every file the programs keep in the prefix: what stands in its
// place that is no regular file of the user's alone is refused, with the reason, and left as it is.
TEST_F(RegistryTest, TheLockFileIsTakenOnlyAsARegularFileOfTheUsersAlone)
{
    const std::string stored = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n\"Debug\"=\"0\"\n";
    prefix.WriteHive(stored);
    const PlantedFile planted;
    // Beside the hive, in the prefix root.
    const std::filesystem::path lock = prefix.Root() / "system.reg.lock";
    for (const PlantedFile::Kind kind : PlantedFile::Kinds()) {
        SCOPED_TRACE(PlantedFile::What(kind));
        if (!planted.Plant(kind, lock))
            continue;  // another user's file needs the superuser
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey(kKey));
        const std::string refused = ": " + PlantedFile::Refusal(kind, lock);
        // Both a value write and a key creation take the lock; each raises its usual message
        // followed by the refusal for the planted kind.
        EXPECT_EQ(RaisedMessage([&] { registry.WriteString("Python", "1"); }), "Failed to set data for 'Python'" + refused);
        EXPECT_EQ(RaisedMessage([&] { registry.CreateKey("SOFTWARE\\Other"); }),
                  "Failed to create key SOFTWARE\\Other" + refused);
        EXPECT_EQ(prefix.ReadHive(), stored);
        EXPECT_EQ(planted.Changes(kind, lock), "");
        std::filesystem::remove(lock);
    }

    // With nothing at the path, the write creates the lock as a regular file and leaves it there.
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(kKey));
    registry.WriteString("Python", "1");
    EXPECT_TRUE(std::filesystem::is_regular_file(lock));
    EXPECT_EQ(registry.ReadString("Python"), "1");
}

// The hive by the same rule: a named pipe in its place would hold the read for ever, a link or a
// second name would read a file outside the prefix. Each is refused, with the reason, and left.
TEST_F(RegistryTest, TheHiveIsReadOnlyAsARegularFileOfTheUsersAlone)
{
    const PlantedFile planted;
    for (const PlantedFile::Kind kind : PlantedFile::Kinds()) {
        SCOPED_TRACE(PlantedFile::What(kind));
        if (!planted.Plant(kind, prefix.Hive()))
            continue;  // another user's file needs the superuser
        // The calls run in a child; raised is empty when the child gave no answer, as the message
        // on the check below says.
        const std::optional<std::string> raised = support::RunInChildWithin([] {
            TRegistry registry;
            return RaisedMessage([&] { registry.OpenKeyReadOnly(kKey); }) + "\n" +
                   RaisedMessage([&] { registry.CreateKey(kKey); });
        });
        const std::string refused =
            "Cannot read " + prefix.Hive().string() + ": " + PlantedFile::Refusal(kind, prefix.Hive());
        // The read-only open and CreateKey both fail with the same Cannot read message, since both
        // must read the hive first.
        EXPECT_EQ(raised, refused + "\n" + refused) << (raised ? "" : "no answer: the read waited or died");
        EXPECT_EQ(planted.Changes(kind, prefix.Hive()), "");
        std::filesystem::remove(prefix.Hive());
    }
}


TEST_F(RegistryTest, SerialcommListsTheComEntriesOfDosDevices)
{
    TRegistry registry;
    // Before any link exists the key cannot be opened.
    EXPECT_FALSE(registry.OpenKeyReadOnly("\\Hardware\\Devicemap\\Serialcomm"));

    prefix.Link("COM3", "/dev/ttyUSB2");
    prefix.Link("COM10", "/dev/pts/4");
    prefix.Link("com5", "/dev/ttyS5");
    prefix.Link("LPT1", "/dev/lp0");
    prefix.Link("COMX", "/dev/ttyS6");
    std::ofstream(prefix.Root() / "dosdevices" / "COM6") << "not a link";

    ASSERT_TRUE(registry.OpenKeyReadOnly("\\Hardware\\Devicemap\\Serialcomm"));
    // Only the COM3 and COM10 links are listed; com5, LPT1, COMX and the regular file COM6 are
    // left out. Value names are the link targets and the data the COM names.
    EXPECT_EQ(registry.GetValueNames(), (std::vector<std::string>{"/dev/pts/4", "/dev/ttyUSB2"}));
    EXPECT_EQ(registry.ReadString("/dev/pts/4"), "COM10");
    EXPECT_EQ(registry.ReadString("/dev/ttyUSB2"), "COM3");
    // The key is read only: writing throws, OpenKey for writing fails and no hive file is made.
    EXPECT_THROW(registry.WriteString("/dev/ttyUSB2", "COM4"), ERegistryException);
    EXPECT_FALSE(registry.OpenKey("HARDWARE\\DEVICEMAP\\SERIALCOMM"));
    EXPECT_FALSE(std::filesystem::exists(prefix.Hive()));
}

}  // namespace
