#pragma once

#include <cerrno>
#include <string>
#include <utility>

// A failed system call: what was done, on what, and the errno it left.
struct SysError {
    SysError(std::string done, std::string on, int errorNumber, std::string instead = {})
        : operation(std::move(done)), path(std::move(on)), error(errorNumber), explanation(std::move(instead))
    {
    }

    std::string operation;
    std::string path;
    int error;
    std::string explanation;  // said in place of the errno's text where that would mislead

    std::string Message() const;  // "operation path: reason"
    std::string Reason() const;   // the explanation, else the system's text for the errno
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
