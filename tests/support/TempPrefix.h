#pragma once

#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace support {

// Points $ARDEVO_PREFIX at a directory for the life of the object.
class PrefixVariable {
public:
    explicit PrefixVariable(const std::filesystem::path& root);
    ~PrefixVariable();
    PrefixVariable(const PrefixVariable&) = delete;
    PrefixVariable& operator=(const PrefixVariable&) = delete;
};

// A prefix of its own for one test: a temporary directory that is $ARDEVO_PREFIX while the object
// lives, and the entries that tests put into it.
class TempPrefix {
public:
    TempPrefix();

    const std::filesystem::path& Root() const { return dir_.Path(); }
    std::filesystem::path Hive() const { return Root() / "system.reg"; }
    std::filesystem::path DosDevices() const { return Root() / "dosdevices"; }

    void WriteHive(const std::string& text) const;
    std::string ReadHive() const;

    // dosdevices/<name> -> target, making dosdevices/ when it is missing.
    void Link(const std::string& name, const std::filesystem::path& target) const;

private:
    TempDir dir_;
    PrefixVariable variable_;
};

}  // namespace support
