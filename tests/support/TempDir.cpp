/*
 * Makes a uniquely named temporary directory for a test's lifetime and reads whole files.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace support {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ardevo-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place, hence the mutable copy.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Only the root's owner rights are restored; errors are ignored, so the destructor does not
    // throw on them.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace support
