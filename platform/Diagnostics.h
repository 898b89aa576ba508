#pragma once

#include <set>
#include <string>
#include <string_view>

#include "platform/Mutex.h"

// Writes one line to standard error: the program's name, ": " and the text, its line breaks
// turned into blanks. For what the Windows program had no place to say. Any thread.
void WriteDiagnostic(std::string_view text);

// Writes a text with WriteDiagnostic unless it is the one written last, until Forget: for a
// failure that is tried again and again, said once for each new reason. Any thread.
class DiagnosticUnlessRepeated {
public:
    void Write(const std::string& text) EXCLUDES(mutex_);
    void Forget() EXCLUDES(mutex_);

private:
    Mutex mutex_;
    std::string last_ GUARDED_BY(mutex_);
};

// Writes each text with WriteDiagnostic the first time only, for as long as it lives: for what a
// device answers every time it is asked. Any thread.
class DiagnosticOnce {
public:
    void Write(const std::string& text) EXCLUDES(mutex_);

private:
    Mutex mutex_;
    std::set<std::string> written_ GUARDED_BY(mutex_);
};
