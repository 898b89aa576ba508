/*
 * Computes RTS from the terminal's fullness: off while handshake is on and writes wait or would
 * block.
 */
#include "platform/qt/RtsHandshake.h"

#include "platform/qt/Polling.h"

std::optional<int> RtsHandshake::Play(int master, bool handshake)
{
    const bool full = writersWaiting_.load() > 0 || (PollOne(master, POLLOUT) & POLLOUT) == 0;
    const bool hold = handshake && full;
    // Only a turn is answered, so each change raises one veRts.
    if (hold == held_)
        return std::nullopt;
    held_ = hold;
    return hold ? 0 : 1;
}
