#include "platform/Processes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace {

constexpr unsigned long kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in the flags of /proc/<pid>/stat

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

bool IsProcessId(const char* name)
{
    if (*name == '\0')
        return false;
    for (; *name != '\0'; ++name) {
        if (!std::isdigit(static_cast<unsigned char>(*name)))
            return false;
    }
    return true;
}

// The flags field of /proc/<pid>/stat, the seventh after the parenthesised command name; none
// once the process has ended.
std::optional<unsigned long> ProcessFlags(const std::string& processDir)
{
    std::ifstream stat(processDir + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t afterName = line.rfind(')');
    if (afterName == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(afterName + 1));
    std::string skipped;
    for (int field = 0; field < 6; ++field)
        fields >> skipped;  // state, ppid, pgrp, session, tty_nr, tpgid
    unsigned long flags = 0;
    fields >> flags;
    return flags;
}

// The file name of the process's executable; a link that gives no name falls back on comm.
std::string ExeNameOf(const std::string& processDir)
{
    char target[4096];
    const ssize_t length = ::readlink((processDir + "/exe").c_str(), target, sizeof target - 1);
    if (length > 0) {
        const std::string path(target, static_cast<std::size_t>(length));
        return path.substr(path.rfind('/') + 1);
    }
    std::ifstream comm(processDir + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::vector<ProcessEntry> ListProcesses()
{
    std::vector<ProcessEntry> processes;
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc)
        return processes;

    while (const dirent* entry = ::readdir(proc.get())) {
        if (!IsProcessId(entry->d_name))
            continue;
        const std::string processDir = std::string("/proc/") + entry->d_name;
        const std::optional<unsigned long> flags = ProcessFlags(processDir);
        if (!flags || (*flags & kKernelThreadFlag) != 0)
            continue;  // ended, or a kernel thread
        const std::string name = ExeNameOf(processDir);
        if (name.empty())
            continue;  // the process ended while it was listed
        ProcessEntry& listed = processes.emplace_back();
        listed.ProcessId = static_cast<std::uint32_t>(std::stoul(entry->d_name));
        const std::size_t copied = std::min(name.size(), static_cast<std::size_t>(ProcessEntry::kExeNameCapacity - 1));
        std::memcpy(listed.ExeName, name.data(), copied);
        listed.ExeName[copied] = '\0';
    }
    return processes;
}
