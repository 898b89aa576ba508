/*
 * Gives one test its own prefix: a temporary directory exported as the prefix variable, with
 * helpers for its hive file and device links.
 */
#include "tests/support/TempPrefix.h"

#include <cstdlib>
#include <fstream>

namespace support {
namespace {

constexpr char kPrefixVariable[] = "ARDEVO_PREFIX";

}  // namespace

PrefixVariable::PrefixVariable(const std::filesystem::path& root)
{
    ::setenv(kPrefixVariable, root.c_str(), 1);
}

PrefixVariable::~PrefixVariable()
{
    ::unsetenv(kPrefixVariable);
}

// dir_ is declared before variable_, so the directory exists before the variable names it, and the
// variable is unset before the directory is removed.
TempPrefix::TempPrefix() : variable_(dir_.Path()) {}

void TempPrefix::WriteHive(const std::string& text) const
{
    std::ofstream(Hive(), std::ios::binary) << text;
}

std::string TempPrefix::ReadHive() const
{
    return ReadFile(Hive());
}

void TempPrefix::Link(const std::string& name, const std::filesystem::path& target) const
{
    std::filesystem::create_directories(DosDevices());
    std::filesystem::create_symlink(target, DosDevices() / name);
}

}  // namespace support
