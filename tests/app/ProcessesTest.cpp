/*
 * Tests the process listing and the copy counter. The listing is checked against the live /proc:
 * it must name this test by its executable, leave out kernel threads, and show a spawned copy of
 * sleep under its new mixed-case name. The counter is checked on built entries. The case table
 * shows that it counts names containing the program's name in any case, and that it lowers each
 * ExeName in place.
 */
#include "app/ListProcesses.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramRun.h"

extern char** environ;

namespace {

using support::TempDir;

// The entry is zero-initialised and strncpy copies at most size - 1 bytes, so the last byte stays
// zero and a truncated name is still terminated.
ProcessEntry Entry(const char* name)
{
    ProcessEntry entry{};
    std::strncpy(entry.ExeName, name, sizeof entry.ExeName - 1);
    return entry;
}

// Returns a pointer into entries, so it is valid only while that vector lives unchanged; null when
// no entry has the pid.
const ProcessEntry* Find(const std::vector<ProcessEntry>& entries, pid_t pid)
{
    for (const ProcessEntry& entry : entries) {
        if (entry.ProcessId == static_cast<std::uint32_t>(pid))
            return &entry;
    }
    return nullptr;
}

TEST(ListProcessesTest, ListsThisProcessByItsExecutableName)
{
    const std::vector<ProcessEntry> entries = ListProcesses();
    const ProcessEntry* self = Find(entries, ::getpid());
    ASSERT_NE(self, nullptr);
    // Only the file name part of the /proc/self/exe link target is compared, not its directory.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_STREQ(self->ExeName, exe.c_str());
}

// Kernel threads run no executable of any name: kthreadd (pid 2), their parent, and its children
// are never listed.
TEST(ListProcessesTest, SkipsKernelThreads)
{
    std::ifstream comm("/proc/2/comm");
    std::string name;
    std::getline(comm, name);
    // Kernel threads are recognised as pid 2 and its children, which holds only where pid 2 is
    // kthreadd.
    if (name != "kthreadd")
        GTEST_SKIP() << "this /proc shows no kernel threads";
    std::vector<std::string> kernelThreads;
    for (const ProcessEntry& entry : ListProcesses()) {
        std::ifstream stat("/proc/" + std::to_string(entry.ProcessId) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The fields come after the last ')', because the name in parentheses may itself hold
        // spaces or ')'. An empty line from a process that has ended gives npos.
        const std::size_t afterName = line.rfind(')');
        if (afterName == std::string::npos)
            continue;  // ended meanwhile
        std::istringstream fields(line.substr(afterName + 1));
        std::string state;
        int parent = 0;
        fields >> state >> parent;
        if (entry.ProcessId == 2 || parent == 2)
            kernelThreads.push_back(std::to_string(entry.ProcessId) + " " + entry.ExeName);
    }
    // gtest builds the streamed message only on failure, so front() is reached only when the
    // vector is non-empty.
    EXPECT_TRUE(kernelThreads.empty()) << kernelThreads.size() << " listed, first " << kernelThreads.front();
}

TEST(ListProcessesTest, ACopyRunningUnderAnyCaseOfTheNameIsCounted)
{
    TempDir dir;
    const std::filesystem::path exe = dir.Path() / "ArdevoChanloom";
    // A copy of sleep under a mixed-case name, so a match must ignore case.
    std::filesystem::copy_file("/bin/sleep", exe);
    char seconds[] = "30";
    char* argv[] = {const_cast<char*>(exe.c_str()), seconds, nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, environ), 0);

    std::vector<ProcessEntry> entries;
    const ProcessEntry* listed = nullptr;
    // Until the child has left posix_spawn's exec.
    support::WaitUntil(
        [&] {
            entries = ListProcesses();
            listed = Find(entries, child);
            // Right after posix_spawn the child may still show the parent's executable, so the
            // poll (up to 10000 ms) waits for the new name. Each pass lists afresh, so listed
            // always points into the current entries.
            return listed != nullptr && std::strcmp(listed->ExeName, "ArdevoChanloom") == 0;
        },
        10000);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child is killed and reaped before any assertion can return early, so it never outlives
    // the test.
    ASSERT_NE(listed, nullptr);
    EXPECT_STREQ(listed->ExeName, "ArdevoChanloom");
    // At least one, since other copies may also be running.
    EXPECT_GE(CountProgramCopies(entries.data(), static_cast<std::uint32_t>(entries.size())), 1);
}

TEST(CountProgramCopiesTest, CountsEveryNameThatContainsTheProgramsNameInAnyCase)
{
    struct Case {
        const char* name;
        int copies;
        const char* lowered;
    };
    // A partial name such as "ardevo" counts 0, while any name containing the whole name counts,
    // even with text around it.
    const Case cases[] = {
        {"ardevochanloom", 1, "ardevochanloom"},
        {"ARDEVOCHANLOOM", 1, "ardevochanloom"},
        {"ArdevoChanloom", 1, "ardevochanloom"},
        {"my-ardevochanloom.bin", 1, "my-ardevochanloom.bin"},
        {"ardevochanloom (deleted)", 1, "ardevochanloom (deleted)"},
        {"ardevo", 0, "ardevo"},
        {"chanloom", 0, "chanloom"},
        {"Quessil", 0, "quessil"},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        ProcessEntry entry = Entry(c.name);
        EXPECT_EQ(CountProgramCopies(&entry, 1), c.copies) << c.name;
        EXPECT_STREQ(entry.ExeName, c.lowered);
    }
    ProcessEntry two[] = {Entry("ardevochanloom"), Entry("bash"), Entry("ardevochanloom")};
    EXPECT_EQ(CountProgramCopies(two, 3), 2);
    // Only the first two entries are read, so one copy.
    EXPECT_EQ(CountProgramCopies(two, 2), 1);  // only the entries listed count
}

}  // namespace
