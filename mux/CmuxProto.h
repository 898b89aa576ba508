#pragma once

// The multiplexer engine. This header is being filled in: the public operations below are the
// ones the port panels and the main window use.

#include <atomic>
#include <cstdint>

#include "mux/Deframer.h"
#include "mux/Log.h"
#include "mux/MuxTypes.h"
#include "mux/serial.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class CMuxProtocol : public TThread, private FrameHandler {
public:
    explicit CMuxProtocol(LogTarget* form);

    // Main thread.
    int Start(int comPort, std::uint32_t baud, bool pythonOn);
    void Wake();
    void SetPowerSaving(bool enter);

    // The port panels' calls, main thread (PortWrite also on the reader thread); DLCI 1 to 4.
    bool PortWrite(int dlci, const std::uint8_t* data, int length, int brk);
    void RequestOpen(int dlci);
    void RequestClose(int dlci);
    void SetDtr(int dlci, bool on);
    void SetRts(int dlci, bool on);
    bool IsEstablished(int dlci) const;

    MuxHandlers Handlers[5];
    std::atomic<MuxState> State{msIdle};
    std::atomic<MuxStep> Step{stNone};

protected:
    void Execute() override;
};

// The engine, set by the main window's constructor.
extern CMuxProtocol* MuxProtocol;
// The open module port, or null.
extern std::atomic<SerialPort*> ModulePort;
