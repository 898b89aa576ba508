/*
 * Runs a check in a forked child, as the unprivileged user when root, and reports success by exit
 * code.
 */
#include "tests/support/Unprivileged.h"

#include <sys/wait.h>
#include <unistd.h>

namespace support {

bool RunUnprivileged(const std::function<bool()>& check)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Group first, since after setuid the group can no longer change.
        if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace support
