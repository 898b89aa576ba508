#pragma once

#include <cstdint>

// Stands for the process snapshot: one running process.
struct ProcessEntry {
    static constexpr int kExeNameCapacity = 260;

    std::uint32_t ProcessId;
    char ExeName[kExeNameCapacity];  // the executable's file name, NUL-terminated, cut to 259 characters
};

// Fills entries with the running processes, in the order of /proc, up to capacity; returns the
// number filled. The name is the file name of /proc/<pid>/exe, or the process's comm where that
// link cannot be read (another user's process). An unreadable /proc gives 0.
std::uint32_t ListProcesses(ProcessEntry* entries, std::uint32_t capacity);
