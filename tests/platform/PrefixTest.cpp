#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Prefix.h"

namespace {

namespace fs = std::filesystem;

class PrefixTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ardevo-prefix-XXXXXX";
        base_ = ::mkdtemp(pattern);
        root_ = base_ / "prefix";
        ::setenv("ARDEVO_PREFIX", root_.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("ARDEVO_PREFIX");
        fs::remove_all(base_);
    }

    fs::path base_;
    fs::path root_;
};

TEST_F(PrefixTest, RootIsCreatedPrivate)
{
    EXPECT_EQ(prefix::Root(), root_);
    struct stat info {};
    ASSERT_EQ(::stat(root_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(PrefixTest, ComDeviceNameResolvesToTheLinkTarget)
{
    fs::create_directories(prefix::DosDevices());
    fs::create_symlink("/dev/ttyUSB2", prefix::DosDevices() / "COM3");
    fs::create_symlink("../target", prefix::DosDevices() / "COM12");

    EXPECT_EQ(prefix::ResolveDeviceName("\\\\.\\COM3"), fs::path("/dev/ttyUSB2"));
    EXPECT_EQ(prefix::ResolveDeviceName("\\\\.\\COM12"), prefix::DosDevices() / "../target");
    EXPECT_EQ(prefix::ResolveDeviceName("\\\\.\\COM4"), std::nullopt);
    EXPECT_EQ(prefix::ResolveDeviceName("\\\\.\\COM"), std::nullopt);
    EXPECT_EQ(prefix::ResolveDeviceName("\\\\.\\COM3/../x"), std::nullopt);
    EXPECT_EQ(prefix::ResolveDeviceName("COM3"), std::nullopt);
}

TEST_F(PrefixTest, DriveCPathsMapIntoThePrefix)
{
    EXPECT_EQ(prefix::MapWindowsPath("C:\\CmuxLog.txt"), root_ / "drive_c" / "CmuxLog.txt");
    EXPECT_EQ(prefix::MapWindowsPath("D:\\x"), std::nullopt);
}

unsigned ModeOf(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(PrefixTest, AMissingPrefixPassesTheCheckUntouched)
{
    const prefix::PrivacyCheck check = prefix::CheckPrivacy();
    EXPECT_TRUE(check.repaired.empty());
    EXPECT_EQ(check.refusal, "");
    EXPECT_FALSE(fs::exists(root_));
}

TEST_F(PrefixTest, DirectoriesThatOthersMayWriteAreSetBackTo0700)
{
    fs::create_directories(root_ / "drive_c");
    fs::create_directories(root_ / "dosdevices");
    ASSERT_EQ(::chmod(root_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((root_ / "drive_c").c_str(), 0720), 0);
    ASSERT_EQ(::chmod((root_ / "dosdevices").c_str(), 0755), 0);  // readable, not writable: left
    const prefix::PrivacyCheck check = prefix::CheckPrivacy();
    EXPECT_EQ(check.refusal, "");
    EXPECT_EQ(check.repaired, std::vector<std::string>{(root_ / "drive_c").string() +
                                                       ": group or others could write to it; mode set back to 0700"});
    EXPECT_EQ(ModeOf(root_ / "drive_c"), 0700u);
    EXPECT_EQ(ModeOf(root_ / "dosdevices"), 0755u);
}

TEST_F(PrefixTest, AnEntryThatIsNoDirectoryMakesThePrefixUnusable)
{
    fs::create_directories(root_);
    { std::ofstream(root_ / "dosdevices") << ""; }
    EXPECT_EQ(prefix::CheckPrivacy().refusal, (root_ / "dosdevices").string() + ": not a directory; not used");
}

}  // namespace
