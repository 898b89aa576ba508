/*
 * Writes the program's name, the text and a newline to standard error, writing again after a
 * partial write.
 */
#include "platform/Diagnostic.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/SysError.h"

void WriteDiagnostic(std::string_view text)
{
    std::string line = std::string(program_invocation_short_name) + ": ";
    line.append(text);
    line += '\n';
    // Nothing is left to tell when standard error itself fails.
    for (std::string_view rest = line; !rest.empty();) {
        const ssize_t written = RetryOnEintr([&] { return ::write(STDERR_FILENO, rest.data(), rest.size()); });
        // Nothing written or an error ends the line early.
        if (written <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}
