#pragma once

#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace modulesim {

// The module's end of the line: the master of a pseudo-terminal whose slave is published as
// dosdevices/COMn, and an eventfd that wakes the simulator thread. All system calls of the
// simulator are here.
class PtyLink {
public:
    // Opens the pair in raw mode and creates the link. Throws std::runtime_error.
    PtyLink(const std::filesystem::path& dosDevices, int com);
    ~PtyLink();  // removes the link if it still points at our slave
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    const std::filesystem::path& LinkPath() const { return linkPath_; }
    const std::filesystem::path& SlavePath() const { return slavePath_; }

    struct Ready {
        bool wake = false;      // the eventfd was signalled (and is now cleared)
        bool readable = false;  // the master has bytes
        bool writable = false;
        bool hungUp = false;    // nobody holds the slave open
    };
    // Waits up to timeoutNs (-1: for ever) for the wake-up and, when asked, for the master.
    Ready Wait(bool wantRead, bool wantWrite, bool watchMaster, std::int64_t timeoutNs);
    void Wake();

    // The bytes that the engine has written and the master has not read yet.
    std::size_t Waiting() const;
    // Non-blocking; return the count moved, 0 when nothing could be moved now.
    std::size_t Read(std::span<std::uint8_t> buffer);
    std::size_t Write(std::span<const std::uint8_t> bytes);

private:
    UniqueFd master_;
    UniqueFd wake_;
    std::filesystem::path slavePath_;
    std::filesystem::path linkPath_;
};

}  // namespace modulesim
