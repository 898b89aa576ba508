/*
 * Checks how the prefix root is created and how CheckPrivacy keeps its directories private. The
 * fixture points the prefix at a path inside a fresh temporary directory that does not exist yet,
 * so each test sees only what the code under test creates. CheckPrivacy answers with a list of
 * repairs it made and a refusal text that stays empty while the prefix is usable.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Prefix.h"
#include "tests/support/TempPrefix.h"

namespace {

namespace fs = std::filesystem;

// The prefix does not exist until the code under test makes it.
class PrefixTest : public ::testing::Test {
protected:
    const support::TempDir base_;
    const fs::path root_ = base_.Path() / "prefix";
    // Makes prefix::Root() answer root_ in each test of this fixture.
    const support::PrefixVariable variable_{root_};
};

TEST_F(PrefixTest, RootIsCreatedPrivate)
{
    // Asking for the root creates it, with permission bits 0700; the mask 0777 drops the file-type
    // bits.
    EXPECT_EQ(prefix::Root(), root_);
    struct stat info {};
    ASSERT_EQ(::stat(root_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(PrefixTest, DriveCPathsMapIntoThePrefix)
{
    // Only C: paths map into the prefix, under drive_c with the backslash made a separator; other
    // drives give nullopt.
    EXPECT_EQ(prefix::MapWindowsPath("C:\\CmuxLog.txt"), root_ / "drive_c" / "CmuxLog.txt");
    EXPECT_EQ(prefix::MapWindowsPath("D:\\x"), std::nullopt);
}

// Keeps the setuid, setgid and sticky bits too, and answers 0 when stat fails, so a missing path
// matches no real mode.
unsigned ModeOf(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// CheckPrivacy neither creates a missing prefix nor reports anything about it.
TEST_F(PrefixTest, AMissingPrefixPassesTheCheckUntouched)
{
    const prefix::PrivacyCheck check = prefix::CheckPrivacy();
    EXPECT_TRUE(check.repaired.empty());
    EXPECT_EQ(check.refusal, "");
    EXPECT_FALSE(fs::exists(root_));
}

// Only write access for group or others is repaired: 0720 gives group write and is reset, while
// 0755 grants read and search only and is left as it is.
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

// A plain file where a directory belongs is not repaired; it makes the whole prefix unusable.
TEST_F(PrefixTest, AnEntryThatIsNoDirectoryMakesThePrefixUnusable)
{
    fs::create_directories(root_);
    { std::ofstream(root_ / "dosdevices") << ""; }
    EXPECT_EQ(prefix::CheckPrivacy().refusal, (root_ / "dosdevices").string() + ": not a directory; not used");
}

}  // namespace
