#pragma once

#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace support {

// Standard error goes to a file of the test's own while the object lives. The file stays until
// then, so that what a crash writes meanwhile is not lost with it.
class CapturedStderr {
public:
    CapturedStderr();
    ~CapturedStderr();
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    // The lines written so far, without their line ends.
    std::vector<std::string> Lines() const;

private:
    UniqueFd file_;
    UniqueFd saved_;
    std::string path_;
};

// A line on standard error, as this program writes it.
std::string Diagnostic(const std::string& text);

}  // namespace support
