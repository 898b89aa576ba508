#pragma once

#include "FrameParser.h"
#include "platform/Mutex.h"
#include "sim/ModuleSimulator.h"

#include <array>
#include <deque>
#include <map>
#include <string>

namespace modulesim {

// What the module knows, does and has seen. Every member but the options is guarded by `mutex`;
// the simulator thread calls the handlers with it held, the public operations take it for their
// reads and writes. Nothing here does I/O: answers go to `out`, log lines to `logLines`.
struct ModuleSimulator::State {
    explicit State(const Options& behaviour);

    // Bytes from the engine, each with the time the line had carried it.
    void TakeByte(std::uint8_t octet, std::int64_t nowNs) REQUIRES(mutex);
    void SwitchTo(Mode next) REQUIRES(mutex);

    // Answers to the engine.
    void Queue(std::span<const std::uint8_t> bytes) REQUIRES(mutex);
    void QueueText(const std::string& text) REQUIRES(mutex);
    void QueueUih(int dlci, std::span<const std::uint8_t> info) REQUIRES(mutex);
    void QueueModemStatus(int dlci, std::uint8_t v24, bool command) REQUIRES(mutex);
    // Framing of held data while its DLC may send.
    void FrameHeldData(std::size_t limit) REQUIRES(mutex);
    void Log(std::string line) REQUIRES(mutex);
    void Changed() REQUIRES(mutex);  // wakes every waiter

    Mutex mutex;
    CondVar changedCondition;
    std::uint64_t changes GUARDED_BY(mutex) = 0;

    // Behaviour.
    const Options options;
    std::map<std::string, AtRule> atRules GUARDED_BY(mutex);
    std::map<std::string, int> atTries GUARDED_BY(mutex);  // receptions of each command so far
    bool silent GUARDED_BY(mutex) = false;
    std::optional<std::uint8_t> modemStatusAfterUa GUARDED_BY(mutex);
    bool answerTestCommands GUARDED_BY(mutex) = true;
    struct Dlc {
        DlcBehaviour behaviour = DlcBehaviour::Loopback;
        bool sabmAnswered = true;
        bool open = false;
        std::vector<ScriptStep> script;
        std::size_t scriptStep = 0;
        std::string scriptInput;  // received since the last step matched
        std::string atLine;       // AtResponder: the line being typed
        bool engineRtr = true;    // RTR of the engine's last modem status since the SABM
        std::deque<std::uint8_t> held;  // honourRtr: data not yet framed, sent while engineRtr

        // A session's line starts empty: what an earlier one left half typed is not its own.
        void Open();
        void Close();
    };
    PerDlci<Dlc> dlcs GUARDED_BY(mutex);

    // Protocol state.
    Mode mode GUARDED_BY(mutex) = Mode::At;
    bool echo GUARDED_BY(mutex) = false;
    std::string atLine GUARDED_BY(mutex);  // AT mode: bytes since the last CR
    FrameParser parser GUARDED_BY(mutex);

    // To the engine: out[outSent..] still to be written, then the DLCs' held data in turn.
    std::vector<std::uint8_t> out GUARDED_BY(mutex);
    std::size_t outSent GUARDED_BY(mutex) = 0;
    int heldTurn GUARDED_BY(mutex) = 1;  // the DLC whose held data is framed next
    std::size_t bytesSent GUARDED_BY(mutex) = 0;
    // The octets to the engine as the line passed them: runs that it began on at startNs.
    struct SentRun {
        std::size_t first;  // counted as bytesSent counts
        std::size_t count;
        std::int64_t startNs;
    };
    std::vector<SentRun> sentRuns GUARDED_BY(mutex);

    // Records.
    std::vector<Chunk> chunks GUARDED_BY(mutex);
    std::vector<std::string> atCommands GUARDED_BY(mutex);
    std::vector<Frame> frames GUARDED_BY(mutex);
    std::size_t badFrames GUARDED_BY(mutex) = 0;
    std::vector<ControlMessage> controlMessages GUARDED_BY(mutex);
    PerDlci<std::vector<ModemStatus>> modemStatus GUARDED_BY(mutex);
    PerDlci<std::vector<std::uint8_t>> data GUARDED_BY(mutex);
    std::vector<std::vector<std::uint8_t>> testEchoes GUARDED_BY(mutex);

    // For Options::log; the thread takes them under the lock and emits them without it.
    std::vector<std::string> logLines GUARDED_BY(mutex);

private:
    void TakeAtLine() REQUIRES(mutex);
    void AnswerAt(const std::string& command) REQUIRES(mutex);
    void TakeFrame(const Frame& frame) REQUIRES(mutex);
    void TakeSabm(int dlci) REQUIRES(mutex);
    void TakeDisc(int dlci) REQUIRES(mutex);
    void TakeControlMessage(const Frame& frame) REQUIRES(mutex);
    void TakeModemStatus(const ControlMessage& message) REQUIRES(mutex);
    void TakeTest(const Frame& frame, const ControlMessage& message) REQUIRES(mutex);
    void TakeData(int dlci, std::span<const std::uint8_t> info) REQUIRES(mutex);
    void RunScript(int dlci) REQUIRES(mutex);
    void RespondToAtLines(int dlci, std::span<const std::uint8_t> info) REQUIRES(mutex);
};

}  // namespace modulesim
