#pragma once

#include <cstdint>
#include <vector>

// Stands for the process snapshot: one running process.
struct ProcessEntry {
    static constexpr int kExeNameCapacity = 260;

    std::uint32_t ProcessId;
    char ExeName[kExeNameCapacity];  // the executable's file name, NUL-terminated, cut to 259 characters
};

// Every running process, in the order of /proc; kernel threads, which run no executable, are left
// out. The name is the file name of /proc/<pid>/exe, or the process's comm where that link cannot
// be read (another user's process). An unreadable /proc gives none.
std::vector<ProcessEntry> ListProcesses();
