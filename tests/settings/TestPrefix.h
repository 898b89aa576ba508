#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A prefix of its own in a temporary directory for one test, removed afterwards.
class TestPrefix {
public:
    TestPrefix();
    ~TestPrefix();
    TestPrefix(const TestPrefix&) = delete;
    TestPrefix& operator=(const TestPrefix&) = delete;

    const std::filesystem::path& Root() const { return root_; }
    std::filesystem::path Hive() const { return root_ / "system.reg"; }

    void WriteHive(const std::string& text) const;
    std::string ReadHive() const;

    // dosdevices/<name> -> target.
    void Link(const std::string& name, const std::string& target) const;

private:
    std::filesystem::path root_;
};

using Setting = std::pair<std::string, std::string>;

// The values of the settings key, in their stored order.
std::vector<Setting> StoredSettings();

// A hive holding the settings key with these REG_SZ values.
std::string SettingsHive(const std::vector<Setting>& values);

// Runs the check in a child process, as an unprivileged user when the test runs as root, and
// returns whether the child ended with code 0.
bool RunUnprivileged(const std::function<bool()>& check);
