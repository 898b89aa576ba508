#pragma once

#include <string>

#include "platform/UniqueFd.h"

namespace support {

// A pseudo-terminal held open while the object lives, as a module on a pseudo-terminal or another
// program's port would hold one. The master is not open, and the slave's path empty, when the
// terminal cannot be made.
struct PseudoTerminal {
    PseudoTerminal();

    UniqueFd master;
    std::string slave;
};

}  // namespace support
