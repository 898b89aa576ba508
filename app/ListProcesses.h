#pragma once

#include <cstdint>

#include "platform/Processes.h"

// The text the single-instance test looks for in the lower-cased executable names.
inline constexpr char kProgramExeName[] = "ardevochanloom";

// The number of listed processes whose name, lower-cased in place, contains kProgramExeName.
int CountProgramCopies(ProcessEntry* entries, std::uint32_t count);
