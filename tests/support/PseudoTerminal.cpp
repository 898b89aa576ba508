/*
 * Opens a blocking pseudo-terminal master and records the slave's path; on any failure the master
 * is closed and slave is left unassigned.
 */
#include "tests/support/PseudoTerminal.h"

#include <fcntl.h>
#include <stdlib.h>

namespace support {

PseudoTerminal::PseudoTerminal() : master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
{
    char name[64] = {};
    if (!master.IsOpen() || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0 ||
        ::ptsname_r(master.Get(), name, sizeof name) != 0) {
        master.Reset();
        return;
    }
    slave = name;
}

}  // namespace support
