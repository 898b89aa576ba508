/*
 * Keeps one process-wide multiset of the device numbers of recorded terminals, guarded by a single
 * mutex. Record adds the number of the terminal's device, the Entry's destructor removes one
 * occurrence, and Includes looks a file's device number up in the set. A multiset lets two entries
 * for the same terminal each count until both have gone.
 */
#include "platform/PublishedPorts.h"

#include <sys/stat.h>

#include <set>

#include "platform/Mutex.h"

namespace published_ports {

namespace {

struct Devices {
    Mutex mutex;
    std::multiset<dev_t> published GUARDED_BY(mutex);
};

// Never destroyed, so that an entry may still go while the process ends.
Devices& TheDevices()
{
    static Devices* const devices = new Devices;
    return *devices;
}

}  // namespace

Entry::~Entry()
{
    if (!device_)
        return;
    Devices& devices = TheDevices();
    MutexLock lock(devices.mutex);
    // device_ is set only by a successful Record, so find finds it. Erasing by iterator removes
    // just this entry's occurrence; erasing by value would drop the other entries' occurrences
    // too.
    devices.published.erase(devices.published.find(*device_));
}

std::optional<SysError> Entry::Record(const std::string& terminal)
{
    struct stat file {};
    if (::stat(terminal.c_str(), &file) == -1)
        return LastSysError("stat", terminal);
    Devices& devices = TheDevices();
    MutexLock lock(devices.mutex);
    devices.published.insert(file.st_rdev);
    device_ = file.st_rdev;
    return std::nullopt;
}

bool Includes(const std::string& file)
{
    struct stat found {};
    // Only character devices are compared, since st_rdev names a device only for device files.
    if (::stat(file.c_str(), &found) == -1 || !S_ISCHR(found.st_mode))
        return false;
    Devices& devices = TheDevices();
    MutexLock lock(devices.mutex);
    return devices.published.contains(found.st_rdev);
}

}  // namespace published_ports
