/*
 * Counts how many listed processes run this program, by looking for kProgramExeName in each
 * executable name. The names are lower-cased in place first, so the match ignores case and the
 * caller's entries are changed.
 */
#include "app/ListProcesses.h"

#include <cctype>
#include <cstring>

int CountProgramCopies(ProcessEntry* entries, std::uint32_t count)
{
    int copies = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        char* name = entries[i].ExeName;
        for (char* c = name; *c != '\0'; ++c)
            *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        if (std::strstr(name, kProgramExeName) != nullptr)
            ++copies;
    }
    return copies;
}
