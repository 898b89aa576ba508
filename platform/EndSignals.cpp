#include "platform/EndSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

int WriteEnd = -1;  // the pipe's write end; set before any handler is installed

// Async-signal-safe: one write to a non-blocking pipe. A full pipe already says "end".
void OnEndSignal(int)
{
    const int savedErrno = errno;
    const char mark = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(WriteEnd, &mark, 1);
    errno = savedErrno;
}

}  // namespace

int CatchEndSignals()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == -1)
        return -1;
    WriteEnd = ends[1];
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    for (const int signal : kEndSignals)
        ::sigaction(signal, &action, nullptr);
    return ends[0];
}

void IgnoreFileSizeLimitSignal()
{
    ::signal(SIGXFSZ, SIG_IGN);
}
