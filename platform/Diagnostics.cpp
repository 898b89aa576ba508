/*
 * Writes diagnostic lines to standard error. DiagnosticOnce writes each distinct text once per
 * object, and DiagnosticUnlessRepeated skips a text equal to the last one until Forget is called.
 * Both decide under their mutex and write after letting it go.
 */
#include "platform/Diagnostics.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "platform/SysError.h"

void WriteDiagnostic(std::string_view text)
{
    std::string line = std::string(program_invocation_short_name) + ": ";
    for (const char c : text)
        line += c == '\n' || c == '\r' ? ' ' : c;
    line += '\n';
    // One write, so that lines of different threads never mix.
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = RetryOnEintr([&] { return ::write(STDERR_FILENO, rest.data(), rest.size()); });
        if (written <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

void DiagnosticOnce::Write(const std::string& text)
{
    {
        MutexLock lock(mutex_);
        // insert reports false for a text that was already written.
        if (!written_.insert(text).second)
            return;
    }
    // The write happens outside the lock, so other threads' checks do not wait on standard error.
    WriteDiagnostic(text);
}

void DiagnosticUnlessRepeated::Write(const std::string& text)
{
    {
        MutexLock lock(mutex_);
        if (text == last_)
            return;
        last_ = text;
    }
    WriteDiagnostic(text);
}

void DiagnosticUnlessRepeated::Forget()
{
    MutexLock lock(mutex_);
    // After Forget, the next text is written even when it equals the last.
    last_.clear();
}
