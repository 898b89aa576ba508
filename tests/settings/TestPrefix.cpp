/*
 * Gives each test a throwaway prefix directory and points ARDEVO_PREFIX at it until the object is
 * destroyed, so code under test reads and writes its hive there. The hive helpers overwrite or
 * read that directory's system.reg as raw text. Free helpers read the settings key back through
 * TRegistry, build matching REGEDIT4 text, and run a check in a forked child.
 */
#include "TestPrefix.h"

#include "platform/Registry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// The uid and gid the forked child switches to when the test runs as root.
constexpr uid_t kNobody = 65534;

}  // namespace

TestPrefix::TestPrefix()
{
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's own writable buffer
    // rather than a copy.
    std::string pattern = (std::filesystem::temp_directory_path() / "settings-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    // root_ is set only after mkdtemp succeeds; on a throw no object exists, so the destructor
    // never runs on an unset root.
    root_ = pattern;
    ::setenv("ARDEVO_PREFIX", root_.c_str(), 1);
}

TestPrefix::~TestPrefix()
{
    std::error_code ignored;
    // Owner permissions are restored first so remove_all can enter a root that a test has
    // chmod'ed. The error codes are ignored so the destructor cannot throw.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root_, ignored);
    ::unsetenv("ARDEVO_PREFIX");
}

void TestPrefix::WriteHive(const std::string& text) const
{
    // Each call truncates and rewrites the whole file; binary mode keeps the newlines exactly as
    // given.
    std::ofstream(Hive(), std::ios::binary) << text;
}

std::string TestPrefix::ReadHive() const
{
    std::ifstream in(Hive(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void TestPrefix::Link(const std::string& name, const std::string& target) const
{
    std::filesystem::create_directories(root_ / "dosdevices");
    // The parent directory is created first because create_symlink does not create it; an existing
    // entry with the same name makes it throw.
    std::filesystem::create_symlink(target, root_ / "dosdevices" / name);
}

std::vector<Setting> StoredSettings()
{
    TRegistry registry;
    std::vector<Setting> settings;
    // A missing key yields an empty vector, which tests read as "nothing stored".
    if (!registry.OpenKeyReadOnly("SOFTWARE\\Ardevo\\Chanloom"))
        return settings;
    for (const std::string& name : registry.GetValueNames())
        settings.emplace_back(name, registry.ReadString(name));
    return settings;
}

std::string SettingsHive(const std::vector<Setting>& values)
{
    // Names and values are inserted verbatim, so {"Python", "1"} becomes the line "Python"="1".
    std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ardevo\\Chanloom]\n";
    for (const auto& [name, value] : values)
        text += "\"" + name + "\"=\"" + value + "\"\n";
    return text;
}

bool RunUnprivileged(const std::function<bool()>& check)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Only a root process drops privileges, group before user, because after setuid it could
        // no longer change its group. Exit code 2 marks a failed drop, distinct from a failed
        // check (1).
        if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    // A failed fork (-1), a failed wait, or a child ended by a signal all count as failure.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
