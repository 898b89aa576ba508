#pragma once

#include "FrameParser.h"
#include "sim/ModuleSimulator.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace modulesim {

// What the module knows, does and has seen. Every member is guarded by `mutex`; the simulator
// thread calls the handlers with it held, the public operations take it for their reads and
// writes. Nothing here does I/O: answers go to `out`, log lines to `logLines`.
struct ModuleSimulator::State {
    explicit State(const Options& options);

    // Bytes from the engine, each with the time the line had carried it.
    void TakeByte(std::uint8_t octet, std::int64_t nowNs);
    void SwitchTo(Mode next);

    // Answers to the engine.
    void Queue(std::span<const std::uint8_t> bytes);
    void QueueText(const std::string& text);
    void QueueUih(int dlci, std::span<const std::uint8_t> data);
    void QueueModemStatus(int dlci, std::uint8_t v24, bool command);
    // Framing of held data while its DLC may send.
    void FrameHeldData(std::size_t limit);
    void Log(std::string line);
    void Changed();  // wakes every waiter

    std::mutex mutex;
    std::condition_variable changedCondition;
    std::uint64_t changes = 0;

    // Behaviour.
    const Options options;
    std::map<std::string, AtRule> atRules;
    std::map<std::string, int> atTries;  // receptions of each command so far
    bool silent = false;
    std::optional<std::uint8_t> modemStatusAfterUa;
    bool answerTestCommands = true;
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
    };
    std::array<Dlc, kDlciCount> dlcs;

    // Protocol state.
    Mode mode = Mode::At;
    bool echo = false;
    std::string atLine;  // AT mode: bytes since the last CR
    FrameParser parser;

    // To the engine: out[outSent..] still to be written, then the DLCs' held data in turn.
    std::vector<std::uint8_t> out;
    std::size_t outSent = 0;
    int heldTurn = 1;  // the DLC whose held data is framed next
    std::size_t bytesSent = 0;
    // The octets to the engine as the line passed them: runs that it began on at startNs.
    struct SentRun {
        std::size_t first;  // counted as bytesSent counts
        std::size_t count;
        std::int64_t startNs;
    };
    std::vector<SentRun> sentRuns;

    // Records.
    std::vector<Chunk> chunks;
    std::vector<std::string> atCommands;
    std::vector<Frame> frames;
    std::size_t badFrames = 0;
    std::vector<ControlMessage> controlMessages;
    std::array<std::vector<ModemStatus>, kDlciCount> modemStatus;
    std::array<std::vector<std::uint8_t>, kDlciCount> data;
    std::vector<std::vector<std::uint8_t>> testEchoes;

    std::vector<std::string> logLines;  // for Options::log, emitted by the thread unlocked

private:
    void TakeAtLine();
    void AnswerAt(const std::string& command);
    void TakeFrame(const Frame& frame);
    void TakeSabm(int dlci);
    void TakeDisc(int dlci);
    void TakeControlMessage(const Frame& frame);
    void TakeModemStatus(const ControlMessage& message);
    void TakeTest(const Frame& frame, const ControlMessage& message);
    void TakeData(int dlci, std::span<const std::uint8_t> info);
    void RunScript(int dlci);
    void RespondToAtLines(int dlci, std::span<const std::uint8_t> info);
};

}  // namespace modulesim
