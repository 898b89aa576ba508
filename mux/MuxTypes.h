#pragma once

#include <cstdint>

#include "mux/Bound.h"

enum MuxState : std::int32_t {
    msIdle = 0,
    msAtStartup = 1,
    msMuxStarting = 2,  // multiplexer mode entered, SABM sent on DLCI 0, waiting for its UA
    msMuxRunning = 3,
    msError = 4,
};

enum MuxStep : std::int32_t {
    stNone = 0,
    stAtIdentify = 1,
    stAtConfigure = 2,
    stAtBaud = 3,
    stAtSelInt = 4,
    stAtCmux = 5,
    stWaitUa = 6,
    stRunning = 7,
    stCloseDown = 8,  // close-down sent; the port closes at the next tick
};

// The module's modem-line bit that OnSignal reports.
enum SignalKind : std::int8_t {
    skCts = 2,   // RTR, ready to receive
    skDcd = 3,   // DV, data valid
    skDsr = 4,   // RTC, ready to communicate
    skRing = 5,  // IC, incoming call
};

// The port panel's handlers for one DLCI; the engine calls each only when it is set.
struct MuxHandlers {
    Bound<int(const std::uint8_t* data, int length)> OnData;  // reader thread
    Bound<void(SignalKind kind, std::uint8_t on)> OnSignal;    // reader thread
    Bound<void(std::uint8_t grant)> OnReady;                   // engine thread
    Bound<void(std::uint8_t up)> OnLink;                       // reader or engine thread
};

// The engine's write entry as the panels hold it: CMuxProtocol::PortWrite bound to the engine.
using PortWriteFunction = Bound<bool(int dlci, const std::uint8_t* data, int length, int brk)>;
