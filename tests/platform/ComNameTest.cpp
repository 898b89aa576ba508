/*
 * Checks the helpers that turn COM port numbers into names and device names, recognise and parse
 * such names, and find their entries in the prefix's dosdevices directory. The name and number
 * tests are pure string checks. The entry tests run inside a temporary prefix, whose Link calls
 * create the dosdevices entries that ResolveDeviceName then follows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/ComName.h"
#include "platform/Convert.h"
#include "platform/Prefix.h"
#include "tests/support/TempPrefix.h"

namespace {

namespace fs = std::filesystem;

TEST(ComName, NumbersBecomeNamesAndDeviceNames)
{
    EXPECT_EQ(com::Name(3), "COM3");
    EXPECT_EQ(com::Name(25), "COM25");
    // The device name is the name behind the Win32 device prefix \\.\, which is written here with
    // escaped backslashes.
    EXPECT_EQ(com::DeviceName(3), "\\\\.\\COM3");
}

TEST(ComName, ANameIsComInCapitalsAndDigits)
{
    // IsName accepts only upper-case COM followed by at least one digit, and leading zeros are
    // allowed; lower case, a missing number, a space, trailing letters and the empty string are
    // all rejected.
    const std::pair<const char*, bool> cases[] = {
        {"COM3", true},  {"COM10", true}, {"COM03", true}, {"COM", false},   {"com3", false},
        {"COMX", false}, {"COM3x", false}, {"COM 1", false}, {"/dev/ttyS0", false}, {"", false},
    };
    for (const auto& [name, isName] : cases)
        EXPECT_EQ(com::IsName(name), isName) << name;
    // HasPrefix looks at the first three characters only, so COMX passes, while com4 fails on case
    // and CO is too short.
    EXPECT_TRUE(com::HasPrefix("COMX"));
    EXPECT_FALSE(com::HasPrefix("com4"));
    EXPECT_FALSE(com::HasPrefix("CO"));
}

// NumberOf skips the first three characters without checking them, as XYZ7 shows; the rest must be
// a whole integer, or EConvertError is thrown quoting that rest.
TEST(ComName, NumberOfConvertsWhatFollowsTheFirstThreeCharacters)
{
    EXPECT_EQ(com::NumberOf("COM5"), 5);
    EXPECT_EQ(com::NumberOf("COM08"), 8);
    EXPECT_EQ(com::NumberOf("XYZ7"), 7);
    for (const auto& [name, message] : {std::pair{"COMx", "'x' is not a valid integer value"},
                                         std::pair{"", "'' is not a valid integer value"}}) {
        try {
            com::NumberOf(name);
            ADD_FAILURE() << name << " converted";
        } catch (const EConvertError& error) {
            EXPECT_EQ(error.Message(), message);
        }
    }
}

// LeadingNumberOf is looser. After the first three characters it takes one space or one sign, then
// digits up to the first non-digit, and gives 0 when no digit follows. So COM7x gives 7, while
// COM+-3 and COM- 3 give 0. The lowest value is written as -2147483647 - 1 because 2147483648 is
// no int literal.
TEST(ComName, LeadingNumberReadsTheNumberAfterTheFirstThreeCharacters)
{
    const std::pair<const char*, int> cases[] = {
        {"COM7", 7},   {"COM12", 12}, {"COM 5", 5}, {"COM+4", 4},   {"COM-3", -3},
        {"COM7x", 7},  {"No COM", 0}, {"COM", 0},   {"", 0},        {"COMx", 0},
        {"COM+", 0},   {"COM+-3", 0}, {"COM- 3", 0}, {"COM2147483647", 2147483647},
        {"COM-2147483648x", -2147483647 - 1},
    };
    for (const auto& [name, number] : cases)
        EXPECT_EQ(com::LeadingNumberOf(name), number) << name;
}

// Digits past the 32-bit range throw instead of being clipped. The message quotes only the sign
// and digits, so COM-2147483649x reports '-2147483649'.
TEST(ComName, ALeadingNumberBeyond32BitsIsNoNumber)
{
    const std::string digits(5000, '9');
    const std::pair<std::string, std::string> cases[] = {
        {"COM" + digits, "'" + digits + "' is not a valid integer value"},
        {"COM 2147483648", "'2147483648' is not a valid integer value"},
        {"COM-2147483649x", "'-2147483649' is not a valid integer value"},
    };
    for (const auto& [name, message] : cases) {
        try {
            com::LeadingNumberOf(name);
            ADD_FAILURE() << name << " converted";
        } catch (const EConvertError& error) {
            EXPECT_EQ(error.Message(), message);
        }
    }
}

// Each test gets its own temporary prefix, so entries are built under prefix.Root().
class ComEntryTest : public ::testing::Test {
protected:
    support::TempPrefix prefix;
};

TEST_F(ComEntryTest, EntriesLieInDosDevices)
{
    EXPECT_EQ(com::Entry(7), prefix.Root() / "dosdevices" / "COM7");
    EXPECT_EQ(com::EntryOfDevice("\\\\.\\COM-3"), prefix.Root() / "dosdevices" / "COM-3");
}

TEST_F(ComEntryTest, ComDeviceNameResolvesToTheLinkTarget)
{
    prefix.Link("COM3", "/dev/ttyUSB2");
    prefix.Link("COM12", "../target");

    // An absolute link target comes back as it is, and the COM part of the device name is matched
    // in any case.
    EXPECT_EQ(com::ResolveDeviceName("\\\\.\\COM3"), fs::path("/dev/ttyUSB2"));
    EXPECT_EQ(com::ResolveDeviceName("\\\\.\\com3"), fs::path("/dev/ttyUSB2"));
    // A relative target is joined to the dosdevices directory without being normalised.
    EXPECT_EQ(com::ResolveDeviceName("\\\\.\\COM12"), prefix::DosDevices() / "../target");
    EXPECT_EQ(com::ResolveDeviceName("\\\\.\\COM4"), std::nullopt);
    EXPECT_EQ(com::ResolveDeviceName("\\\\.\\COM"), std::nullopt);
    EXPECT_EQ(com::ResolveDeviceName("\\\\.\\COM3/../x"), std::nullopt);
    EXPECT_EQ(com::ResolveDeviceName("COM3"), std::nullopt);
}

}  // namespace
