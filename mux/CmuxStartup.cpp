// The AT start-up dialogue that talks the module into multiplexer mode.
#include <cstdio>

#include "mux/AtCommand.h"
#include "mux/CmuxProto.h"

namespace {

constexpr int kResends = 0;

}  // namespace

// Each call polls the pending AT command once; an OK sends the next command and advances Step
// along identify, configure, baud, interface style and CMUX, then hands over to the multiplexer.
int CMuxProtocol::StartupStep(int elapsed)
{
    AtResult r = AtCommand.Poll(elapsed);
    const MuxStep step = Step.load();
    // Modules that do not know the interface style answer ERROR; that is fine.
    if (step == stAtSelInt && r == arError)
        r = arOk;

    SerialPort* port = ModulePort.load();
    switch (r) {
    case arPending:
        return kPortOpenWait;
    case arOk:
        switch (step) {
        case stAtIdentify:
            // Once this command is answered OK, its reply line holds the model text that the
            // configure step reads.
            AtCommand.Send("AT&D2&K3&S0I4\r", port, kAtCommandTimeout, kResends);
            Step.store(stAtConfigure);
            break;
        case stAtConfigure: {
            char model[CAtCommand::kTextCapacity];
            AtCommand.ReplyLine(model, CAtCommand::kTextCapacity - 1);
            {
                // The copy is made under the lock so that ModelTextCopy never sees half a text;
                // snprintf cuts it to the buffer's 127 characters.
                MutexLock lock(ModelTextMutex);
                std::snprintf(ModelText, sizeof ModelText, "%s", model);
            }
            char command[32];
            std::snprintf(command, sizeof command, "AT+IPR=%u\r", static_cast<unsigned>(Baud.load()));
            AtCommand.Send(command, port, kAtCommandTimeout, kResends);
            Step.store(stAtBaud);
            break;
        }
        case stAtBaud:
            // The port changes its rate only after the module has answered OK to AT+IPR; a
            // non-zero answer means the port refused.
            if (port->SetBaud(Baud.load()))
                return TearDownRefused(*port);
            AtCommand.Send("AT#SELINT=2\r", port, kAtCommandTimeout, kResends);
            Step.store(stAtSelInt);
            break;
        case stAtSelInt:
            AtCommand.Send("AT+CMUX=0\r", port, kAtCommandTimeout, kResends);
            Step.store(stAtCmux);
            break;
        case stAtCmux:
            if (port->SetHardwareFlow())
                return TearDownRefused(*port);
            return HandOverToMultiplexer(WakeUp::None);
        case stNone:
        case stWaitUa:
        case stRunning:
        case stCloseDown:
            break;
        }
        return kPortOpenWait;
    case arError:
        return TearDown();
    case arNoAnswer:
        // The module may still be in multiplexer mode from an earlier run: close it down.
        if (step == stAtIdentify && RetryCount.load() != 0) {
            if (RetryCount.load() % 2 == 1)
                SendCloseDown();
            RetryCount.fetch_sub(1);
            return kPortOpenWait;
        }
        return TearDown();
    }
    return kPortOpenWait;
}
