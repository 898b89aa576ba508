/*
 * Turns a SysError into text, and captures errno as a SysError right after a call fails.
 */
#include "platform/SysError.h"

#include <cerrno>
#include <cstring>

std::string SysError::Message() const
{
    std::string text = operation;
    if (!path.empty())
        text += " " + path;
    return text + ": " + Reason();
}

std::string SysError::Reason() const
{
    return explanation.empty() ? std::strerror(error) : explanation;
}

SysError LastSysError(std::string operation, std::string path)
{
    // errno is read before anything else runs, because building the strings may itself change
    // errno.
    const int error = errno;
    return SysError{std::move(operation), std::move(path), error};
}
