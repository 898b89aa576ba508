#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/SysError.h"

// The pseudo-terminals that this process publishes as its virtual ports, known by their device
// numbers, so that the module port is never one of them: the program would hold its own port and
// take itself for an application. Only this process's are recorded; a terminal that another
// program holds, or a test, is none of them. Any thread.
namespace published_ports {

// Counts one terminal as a published port from Record until the entry goes.
class Entry {
public:
    Entry() = default;
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Answers why the terminal cannot be looked at; it is not counted then. Once per entry.
    std::optional<SysError> Record(const std::string& terminal);

private:
    std::optional<dev_t> device_;
};

// Whether the file, its links followed, is one of the published terminals; false when it cannot
// be looked at.
bool Includes(const std::string& file);

}  // namespace published_ports
