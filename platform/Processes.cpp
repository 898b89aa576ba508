#include "platform/Processes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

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

std::uint32_t ListProcesses(ProcessEntry* entries, std::uint32_t capacity)
{
    if (capacity == 0)
        return 0;
    const std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc)
        return 0;

    std::uint32_t count = 0;
    while (count < capacity) {
        const dirent* entry = ::readdir(proc.get());
        if (entry == nullptr)
            break;
        if (!IsProcessId(entry->d_name))
            continue;
        const std::string name = ExeNameOf(std::string("/proc/") + entry->d_name);
        if (name.empty())
            continue;  // the process ended while it was listed
        ProcessEntry& listed = entries[count++];
        listed.ProcessId = static_cast<std::uint32_t>(std::stoul(entry->d_name));
        const std::size_t copied = std::min(name.size(), static_cast<std::size_t>(ProcessEntry::kExeNameCapacity - 1));
        std::memcpy(listed.ExeName, name.data(), copied);
        listed.ExeName[copied] = '\0';
    }
    return count;
}
