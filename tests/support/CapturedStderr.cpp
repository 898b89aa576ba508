/*
 * Points descriptor 2 at a new temporary file while the object lives, and reads that file back
 * line by line.
 */
#include "tests/support/CapturedStderr.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace support {

CapturedStderr::CapturedStderr()
{
    char path[] = "/tmp/test-stderr-XXXXXX";
    file_.Reset(::mkstemp(path));
    path_ = path;
    // Flushed first, so that stdio output buffered before the capture goes to the old stderr and
    // not into the file.
    std::fflush(stderr);
    saved_.Reset(::dup(STDERR_FILENO));
    ::dup2(file_.Get(), STDERR_FILENO);
}

CapturedStderr::~CapturedStderr()
{
    ::dup2(saved_.Get(), STDERR_FILENO);
    ::unlink(path_.c_str());
}

std::vector<std::string> CapturedStderr::Lines() const
{
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Diagnostic(const std::string& text)
{
    // Prefixed with the program's short invocation name.
    return std::string(program_invocation_short_name) + ": " + text;
}

}  // namespace support
