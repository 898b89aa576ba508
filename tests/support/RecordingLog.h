#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mux/Log.h"
#include "platform/Mutex.h"

namespace support {

// Stands for the main window as the log's target: keeps every line handed over, and reports the
// level that the test sets. Safe from any thread.
class RecordingLog : public LogTarget {
public:
    explicit RecordingLog(int startLevel = 1) : level(startLevel) {}

    int DebugLevel() const override { return level.load(); }
    void HandOver(std::unique_ptr<std::uint8_t[]> line, std::size_t length) override;

    std::vector<std::string> Lines() const;
    std::vector<std::string> LinesStarting(const std::string& head) const;
    bool Has(const std::string& line) const;

    std::atomic<int> level;

private:
    mutable Mutex mutex_;
    std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

}  // namespace support
