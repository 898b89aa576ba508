#pragma once

#include <filesystem>
#include <string>

#include "platform/UniqueFd.h"

// The name of a virtual port: the link dosdevices/COMn -> /dev/pts/N of its terminal, and beside
// it the owner mark .COMn.owner (no COM name, so never listed as a port), which names the terminal
// and on which the run that made the port holds an exclusive flock while the port exists. The
// kernel drops the lock with the run, however it ends, so whose a link is never rests on clocks.
//
// Claiming COMn:
// - nothing there: free;
// - a link into /dev/pts/ whose mark is locked: a live run's port, this one's or another's: taken;
// - a link into /dev/pts/ whose unlocked mark names its terminal: a port of a run that is gone,
//   stale even when another program has the terminal's number by now;
// - any other link into /dev/pts/: stale when its terminal is gone, else another's terminal in use
//   (a module on a pseudo-terminal): taken;
// - anything else, or a link that leads elsewhere: taken, never replaced.
// The mark is taken only by the rule of the files kept in the prefix (OwnFile.h): anything else at
// its name (a named pipe, a directory, a link, another user's file, a second name of a file
// elsewhere) takes the name, whether a link stands beside it or not, and is left as it is.
class PortLink {
public:
    // Readies the name for a new port: free, or a stale link that goes now with its mark. Throws
    // EVirtualSerialPortError saying why the name is taken.
    static void Claim(const std::filesystem::path& link);

    // Publishes the claimed name for the terminal: the mark, locked, then the link. Throws when
    // it cannot; nothing of its own is left then.
    PortLink(std::filesystem::path link, std::string terminal);
    // Withdraws what Withdraw has not.
    ~PortLink();
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

    // Removes the link while it still leads to the terminal, and the mark while it is still the
    // one this port holds. Throws when either cannot be removed; the lock is given up all the same.
    void Withdraw();

private:
    std::filesystem::path link_;
    std::string terminal_;
    UniqueFd mark_;  // holds the lock
};
