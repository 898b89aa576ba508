#pragma once

#include <cerrno>
#include <string>

// A failed system call: what was done, on what, and the errno it left.
struct SysError {
    std::string operation;
    std::string path;
    int error = 0;

    std::string Message() const;  // "operation path: reason"
    std::string Reason() const;   // the system's text for the errno
};

// The errno of the call that just failed, as a SysError.
SysError LastSysError(std::string operation, std::string path = {});

// Runs a system call again while it fails with EINTR.
template <typename Call>
auto RetryOnEintr(Call call)
{
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}
