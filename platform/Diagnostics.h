#pragma once

#include <string_view>

// Writes one line to standard error: the program's name, ": " and the text, its line breaks
// turned into blanks. For what the Windows program had no place to say. Any thread.
void WriteDiagnostic(std::string_view text);
