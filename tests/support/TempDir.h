#pragma once

#include <filesystem>
#include <string>

namespace support {

// A fresh directory under the system's temporary directory, removed with everything in it. Its
// owner's rights are given back first, so that a test may take them away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// What the file holds; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

}  // namespace support
