/*
 * Keeps each handed-over line as a string under one mutex; the queries filter and search a copy
 * taken under that lock, not the shared list.
 */
#include "tests/support/RecordingLog.h"

#include <algorithm>

namespace support {

void RecordingLog::HandOver(std::unique_ptr<std::uint8_t[]> line, std::size_t length)
{
    MutexLock lock(mutex_);
    // The bytes are copied by length, so a line needs no terminating zero.
    lines_.emplace_back(reinterpret_cast<const char*>(line.get()), length);
}

std::vector<std::string> RecordingLog::Lines() const
{
    MutexLock lock(mutex_);
    return lines_;
}

std::vector<std::string> RecordingLog::LinesStarting(const std::string& head) const
{
    std::vector<std::string> found = Lines();
    std::erase_if(found, [&](const std::string& line) { return !line.starts_with(head); });
    return found;
}

bool RecordingLog::Has(const std::string& line) const
{
    const std::vector<std::string> lines = Lines();
    // Only an exact whole-line match counts.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace support
