#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace support {

// What a test puts where the programs keep a file of their own in the prefix (the hive, its lock,
// an owner mark, the log), each of which they must refuse and leave as it is, and the directory
// outside the prefix that its links lead to.
class PlantedFile {
public:
    enum class Kind {
        kLinkToOutside,      // a symbolic link to a file outside the prefix
        kLinkToMissing,      // a symbolic link to a missing file outside the prefix
        kDirectory,
        kNamedPipe,          // opening it for reading or writing waits for the other side
        kHardLinkToOutside,  // a second name of a file outside the prefix
        kOtherUsersFile,     // a file that the user nobody owns
    };

    PlantedFile();

    // Every kind, in the order above.
    static const std::vector<Kind>& Kinds();
    static std::string What(Kind kind);

    // Puts the kind at the path; false when this run cannot (another user's file needs root).
    // Throws std::runtime_error when it fails otherwise.
    bool Plant(Kind kind, const std::filesystem::path& at) const;

    // Empty when what was planted at the path stands as it was put there and nothing outside the
    // prefix was written or created; else what differs.
    std::string Changes(Kind kind, const std::filesystem::path& at) const;

    // The refusal that the programs give for it: "<at> is not a regular file of yours: <why>".
    static std::string Refusal(Kind kind, const std::filesystem::path& at);

private:
    TempDir outside_;
    std::filesystem::path existing_;  // what the links lead to
    std::filesystem::path missing_;
};

}  // namespace support
