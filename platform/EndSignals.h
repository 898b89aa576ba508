#pragma once

// SIGTERM, SIGINT and SIGHUP as a request to end, to be taken up on the main thread. From the
// call on, such a signal no longer ends the process: its handler only makes the returned
// descriptor readable, and stays installed for the rest of the process. -1 when no pipe could be
// made; the signals then keep their default action.
int CatchEndSignals();

// SIGXFSZ ignored, so that a write past a file-size limit on the process (ulimit -f) fails with
// EFBIG and is dropped like one to a full disk, instead of ending the process on the spot.
void IgnoreFileSizeLimitSignal();
