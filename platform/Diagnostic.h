#pragma once

#include <string_view>

// Writes one line to standard error, prefixed with the program's name ("ardevochanloom: ..."):
// what the user must learn and the debug log has no line for. The line goes out in one write,
// so lines of different threads do not mix. Any thread.
void WriteDiagnostic(std::string_view text);
