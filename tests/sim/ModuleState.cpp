/*
 * Holds the simulated module's state and turns each received octet into answers queued in `out`.
 * TakeByte is the entry point: in AT mode octets build a line up to '\r', which is then answered
 * by rule; in multiplexer mode the parser yields frames that are dispatched by kind to SABM, DISC,
 * control-message or data handling. Answers go through Queue, or through QueueUih, which keeps
 * data DLCs' output in `held` when RTR is honoured; FrameHeldData later moves that data into `out`
 * in turns. Mode switches reset the line, the parser and every DLC. Log keeps lines only when a
 * log callback is set, and Changed wakes waiters.
 */
#include "ModuleState.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

namespace modulesim {

namespace {

// Caps both the AT-mode line and each DLC's responder line.
constexpr std::size_t kAtLineLimit = 512;
// Log lines show at most this many octets of data, followed by " ...".
constexpr std::size_t kLoggedDataBytes = 32;
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
const std::string kCmuxCommand = "AT+CMUX=0";

std::string Upper(std::string text)
{
    // The cast to unsigned char keeps toupper defined for octets above 0x7F.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

std::string Hex(std::span<const std::uint8_t> bytes)
{
    std::string text;
    char octet[4];
    for (std::size_t i = 0; i < bytes.size() && i < kLoggedDataBytes; ++i) {
        // The first octet has no leading space; four chars fit " XX" and the terminator.
        std::snprintf(octet, sizeof octet, i ? " %02X" : "%02X", bytes[i]);
        text += octet;
    }
    if (bytes.size() > kLoggedDataBytes)
        text += " ...";
    return text;
}

std::string Hex(std::uint8_t octet) { return Hex(std::span(&octet, 1)); }

std::span<const std::uint8_t> Bytes(const std::string& text)
{
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A basic command (ATI3E1V1, AT&D2&K3&S0I4), not an extended one (AT+..., AT#..., AT$...).
bool IsBasic(const std::string& upper)
{
    // "AT" alone is too short to count as basic; "AT+CMUX=0" is extended because its third char is
    // '+'.
    return upper.size() > 2 && std::string_view("+#$%^*").find(upper[2]) == std::string_view::npos;
}

// The E setting of a basic command ("ATI3E1V1" turns echo on), if it has one.
std::optional<bool> EchoSetting(const std::string& upper)
{
    if (!IsBasic(upper))
        return std::nullopt;
    // The search starts after "AT", and only the first 'E' counts: if it is not followed by 0 or
    // 1, the result is nullopt even when a later E would qualify.
    const auto at = upper.find('E', 2);
    if (at == std::string::npos || at + 1 >= upper.size() || (upper[at + 1] != '0' && upper[at + 1] != '1'))
        return std::nullopt;
    return upper[at + 1] == '1';
}

// Type, length field and value of a control-channel message; a value cut short by the end of
// the frame keeps what is there.
ControlMessage ParseMessage(std::span<const std::uint8_t> info, std::int64_t nowMs)
{
    ControlMessage message;
    message.timeMs = nowMs;
    // Needs at least one octet; TakeControlMessage drops empty info before calling this.
    message.type = info[0];
    std::size_t at = 1;
    // Skips length octets until one has kEa set; `at` ends one past it, or past the end if none
    // does.
    while (at < info.size() && !(info[at++] & kEa)) {
    }
    // The min keeps the start inside the info when the length field ran to the end.
    message.value.assign(info.begin() + static_cast<std::ptrdiff_t>(std::min(at, info.size())), info.end());
    return message;
}

}  // namespace

// Immediately starts in multiplexer mode, and every other start begins in AT mode; each DLC takes
// the default behaviour.
ModuleSimulator::State::State(const Options& behaviour)
    : options(behaviour), modemStatusAfterUa(behaviour.modemStatusAfterUa),
      mode(behaviour.python == PythonStart::Immediately ? Mode::Mux : Mode::At), echo(behaviour.echoAtStart)
{
    for (auto& dlc : dlcs)
        dlc.behaviour = options.dlcBehaviour;
}

void ModuleSimulator::State::TakeByte(std::uint8_t octet, std::int64_t nowNs)
{
    if (mode == Mode::At) {
        if (octet == '\r') {
            TakeAtLine();
            return;
        }
        // A long run of noise keeps only its end, where a command may start.
        if (atLine.size() == kAtLineLimit)
            atLine.erase(0, kAtLineLimit / 2);
        atLine.push_back(static_cast<char>(octet));
        return;
    }
    Frame frame;
    switch (parser.Feed(octet, nowNs, frame)) {
    case FrameParser::Outcome::None:
        return;
    case FrameParser::Outcome::Dropped:
        ++badFrames;
        Log("frame dropped (bad FCS or closing flag)");
        return;
    case FrameParser::Outcome::Good:
        // Stored before handling, so even frames that get no answer, such as an unanswered SABM,
        // are on record.
        frames.push_back(frame);
        TakeFrame(frames.back());
        return;
    }
}

void ModuleSimulator::State::SwitchTo(Mode next)
{
    mode = next;
    atLine.clear();
    // The parser is reset and every DLC closed in both directions, so no half frame, half line or
    // held data carries over.
    parser.Reset();
    for (auto& dlc : dlcs)
        dlc.Close();
    Log(next == Mode::Mux ? "multiplexer mode" : "AT mode");
}

// --- AT mode ---

void ModuleSimulator::State::TakeAtLine()
{
    // Whatever came before "AT" (frames of a multiplexer that no longer runs, line noise) is
    // not part of the command.
    const std::string upperLine = Upper(atLine);
    const auto start = upperLine.find("AT");
    // Positions are found in the uppercased copy but taken from the original; Upper keeps the
    // length, so they line up.
    std::string command = start == std::string::npos ? std::string() : atLine.substr(start);
    atLine.clear();
    // A line with no "AT" is dropped without being recorded.
    if (command.empty())
        return;
    atCommands.push_back(command);
    Log("AT <- " + command);
    if (!silent)
        AnswerAt(command);
}

void ModuleSimulator::State::AnswerAt(const std::string& command)
{
    const std::string upper = Upper(command);
    // In this start mode a plain "AT" always switches to multiplexer mode, whatever the rules say;
    // OK is sent only if plain AT is answered.
    if (options.python == PythonStart::AfterAt && upper == "AT") {
        if (options.answerPlainAt)
            QueueText(kOk);
        SwitchTo(Mode::Mux);
        return;
    }
    // Rules are looked up by the command exactly as typed; contains comes first so that a miss
    // does not insert an entry.
    const auto rule = atRules.contains(command) ? atRules[command] : AtRule{options.defaultAnswer, 0};
    // Every try is counted, so silentTries N silences tries 1 to N; with N = 2 the third try is
    // answered.
    if (++atTries[command] <= rule.silentTries || rule.answer == AtAnswer::Silence
        || (upper == "AT" && !options.answerPlainAt)) {
        Log("AT -> (nothing)");
        return;
    }
    // Echo is what the module did while the command came in, before it took effect.
    if (echo)
        QueueText(command + "\r");
    // ERROR leaves echo, model output and mode unchanged.
    if (rule.answer == AtAnswer::Error) {
        QueueText(kError);
        Log("AT -> ERROR");
        return;
    }
    if (const auto setting = EchoSetting(upper))
        echo = *setting;
    // Any "I4" inside a basic command prints the model, as in "AT&D2&K3&S0I4".
    if (IsBasic(upper) && upper.find("I4") != std::string::npos && !options.model.empty())
        QueueText("\r\n" + options.model + "\r\n");
    QueueText(kOk);
    Log("AT -> OK");
    // The switch comes after the OK is queued, so the OK leaves as plain text.
    if (upper == kCmuxCommand)
        SwitchTo(Mode::Mux);
}

// --- Multiplexer mode ---

void ModuleSimulator::State::TakeFrame(const Frame& frame)
{
    const int dlci = frame.Dlci();
    switch (frame.Kind()) {
    case kSabm:
        Log("<- SABM DLCI " + std::to_string(dlci));
        if (!silent)
            TakeSabm(dlci);
        return;
    case kDisc:
        Log("<- DISC DLCI " + std::to_string(dlci));
        if (!silent)
            TakeDisc(dlci);
        return;
    case kUih:
    case kUi:
        // UIH or UI on DLCI 0 is the control channel; on any other DLCI it is data.
        if (dlci == 0)
            TakeControlMessage(frame);
        else
            TakeData(dlci, frame.info);
        return;
    default:
        Log("<- frame " + Hex(frame.wire) + " ignored");
        return;
    }
}

void ModuleSimulator::State::TakeSabm(int dlci)
{
    // With sabmAnswered off, nothing is queued and the DLC stays closed.
    if (!dlcs[dlci].sabmAnswered)
        return;
    // The UA is queued before the modem status, so the engine sees them in that order.
    Queue(BuildFrame(Address(dlci), kUa | kPf));
    dlcs[dlci].Open();
    Log("-> UA DLCI " + std::to_string(dlci));
    // Never for DLCI 0; a nullopt setting turns it off for all.
    if (dlci != 0 && modemStatusAfterUa)
        QueueModemStatus(dlci, *modemStatusAfterUa, true);
}

void ModuleSimulator::State::TakeDisc(int dlci)
{
    // The same switch silences DISC for this DLCI.
    if (!dlcs[dlci].sabmAnswered)
        return;
    Queue(BuildFrame(Address(dlci), kUa | kPf));
    Log("-> UA DLCI " + std::to_string(dlci));
    // A DISC on DLCI 0 ends the multiplexer, closing every DLC through SwitchTo.
    if (dlci == 0)
        SwitchTo(Mode::At);
    else
        dlcs[dlci].Close();
}

void ModuleSimulator::State::Dlc::Open()
{
    open = true;
    // A new session starts with the engine ready to receive and an empty responder line.
    engineRtr = true;
    atLine.clear();
}

void ModuleSimulator::State::Dlc::Close()
{
    open = false;
    // Closing drops any held data, so a later open sends none of it.
    held.clear();
    atLine.clear();
}

void ModuleSimulator::State::TakeControlMessage(const Frame& frame)
{
    // Empty info is neither recorded nor answered.
    if (frame.info.empty())
        return;
    controlMessages.push_back(ParseMessage(frame.info, frame.timeMs));
    const ControlMessage& message = controlMessages.back();
    // Silent mode records the message but ignores even a close-down.
    if (silent) {
        Log("<- control message " + Hex(frame.info));
        return;
    }
    // Masking C/R lets command and response forms reach the same case.
    switch (message.type & static_cast<std::uint8_t>(~kCr)) {
    case kMsgCloseDown:
        Log("<- close-down");
        SwitchTo(Mode::At);
        return;
    case kMsgModemStatus:
        TakeModemStatus(message);
        return;
    case kMsgTest:
        TakeTest(frame, message);
        return;
    case kMsgPowerSaving:
        Log("<- power saving");
        return;
    default:
        Log("<- control message " + Hex(frame.info) + " ignored");
        return;
    }
}

void ModuleSimulator::State::TakeModemStatus(const ControlMessage& message)
{
    // Needs at least a DLCI octet and a V.24 octet.
    if (message.value.size() < 2)
        return;
    // The two low bits of the address octet are dropped to get the DLCI.
    const int dlci = message.value[0] >> 2;
    ModemStatus status{message.timeMs, message.value[1], std::nullopt};
    if (message.value.size() > 2)
        status.breakOctet = message.value[2];
    modemStatus[dlci].push_back(status);
    // The latest status decides whether FrameHeldData may send this DLC's held data.
    dlcs[dlci].engineRtr = (status.v24 & kV24Rtr) != 0;
    Log("<- MSC DLCI " + std::to_string(dlci) + " " + Hex(status.v24)
        + (status.breakOctet ? " break " + Hex(*status.breakOctet) : std::string()));
}

void ModuleSimulator::State::TakeTest(const Frame& frame, const ControlMessage& message)
{
    // C/R clear marks a response, so it is taken as the echo of the module's own test.
    if (!(message.type & kCr)) {
        testEchoes.push_back(message.value);
        Log("<- test response " + Hex(message.value));
        return;
    }
    Log("<- test command " + Hex(message.value));
    if (!answerTestCommands)
        return;
    const auto response = BuildMessage(kMsgTest, message.value);
    // The reply uses the frame's address with C/R cleared, and the same value.
    Queue(BuildFrame(frame.address & static_cast<std::uint8_t>(~kCr), kUih, response));
    Log("-> test response");
}

void ModuleSimulator::State::TakeData(int dlci, std::span<const std::uint8_t> info)
{
    // Data is recorded even for a closed DLC or in silent mode.
    data[dlci].insert(data[dlci].end(), info.begin(), info.end());
    Log("DLCI " + std::to_string(dlci) + " <- " + std::to_string(info.size()) + " bytes: " + Hex(info));
    Dlc& dlc = dlcs[dlci];
    if (!dlc.open || silent)
        return;
    switch (dlc.behaviour) {
    case DlcBehaviour::Loopback:
        QueueUih(dlci, info);
        return;
    case DlcBehaviour::Sink:
        return;
    case DlcBehaviour::Script:
        // Input builds up across frames, so a step can match text split over several UIHs.
        dlc.scriptInput.append(info.begin(), info.end());
        RunScript(dlci);
        return;
    case DlcBehaviour::AtResponder:
        QueueUih(dlci, info);
        RespondToAtLines(dlci, info);
        return;
    }
}

void ModuleSimulator::State::RunScript(int dlci)
{
    Dlc& dlc = dlcs[dlci];
    // Steps match strictly in order, and several may complete on one frame; text up to each match
    // is discarded.
    while (dlc.scriptStep < dlc.script.size()) {
        const ScriptStep& step = dlc.script[dlc.scriptStep];
        const auto at = dlc.scriptInput.find(step.expect);
        if (at == std::string::npos)
            return;
        dlc.scriptInput.erase(0, at + step.expect.size());
        ++dlc.scriptStep;
        QueueUih(dlci, Bytes(step.reply));
    }
}

void ModuleSimulator::State::RespondToAtLines(int dlci, std::span<const std::uint8_t> info)
{
    std::string& line = dlcs[dlci].atLine;
    for (std::uint8_t octet : info) {
        if (octet != '\r') {
            // Leading LF or space is skipped, and text beyond the cap is dropped.
            if (line.size() < kAtLineLimit && !(line.empty() && (octet == '\n' || octet == ' ')))
                line.push_back(static_cast<char>(octet));
            continue;
        }
        // Any line starting with "at", in any case, gets OK; every line is cleared at '\r'.
        if (Upper(line.substr(0, 2)) == "AT")
            QueueUih(dlci, Bytes(kOk));
        line.clear();
    }
}

// --- Output ---

void ModuleSimulator::State::Queue(std::span<const std::uint8_t> bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void ModuleSimulator::State::QueueText(const std::string& text)
{
    Queue(Bytes(text));
}

void ModuleSimulator::State::QueueUih(int dlci, std::span<const std::uint8_t> info)
{
    // DLCI 0 is never held; data DLCs wait in `held` until FrameHeldData frames them.
    if (options.honourRtr && dlci != 0) {
        dlcs[dlci].held.insert(dlcs[dlci].held.end(), info.begin(), info.end());
        return;
    }
    // A maxUihData of 0 is taken as 1 so the loop always advances; 120 bytes with 100 split into
    // 100 and 20.
    const std::size_t most = std::max<std::size_t>(1, options.maxUihData);
    for (std::size_t at = 0; at < info.size(); at += most)
        Queue(BuildUih(dlci, info.subspan(at, std::min(most, info.size() - at))));
}

void ModuleSimulator::State::QueueModemStatus(int dlci, std::uint8_t v24, bool command)
{
    const std::uint8_t value[] = {Address(dlci), v24};
    Queue(BuildUih(0, BuildMessage(command ? kMsgModemStatus | kCr : kMsgModemStatus, value)));
    Log("-> MSC DLCI " + std::to_string(dlci) + " " + Hex(v24));
}

// Frames held data of the DLCs that may send, one frame each in turn, until `limit` bytes wait
// in `out`; so an RTR off stops a DLC within about that much.
void ModuleSimulator::State::FrameHeldData(std::size_t limit)
{
    // heldTurn cycles 1 to kDataDlcs, so the DLCs take turns.
    constexpr int kDataDlcs = kDlciCount - 1;
    const std::size_t most = std::max<std::size_t>(1, options.maxUihData);
    // out.size() - outSent is what still waits to go; the loop stops when that reaches `limit` or
    // after a full round in which no DLC could send.
    for (int idle = 0; out.size() - outSent < limit && idle < kDataDlcs;) {
        const int dlci = heldTurn;
        heldTurn = heldTurn == kDataDlcs ? 1 : heldTurn + 1;
        Dlc& dlc = dlcs[dlci];
        if (!dlc.engineRtr || dlc.held.empty()) {
            ++idle;
            continue;
        }
        idle = 0;
        // At most one frame of up to maxUihData bytes per turn, so no DLC holds the line for long.
        const auto end = dlc.held.begin() + static_cast<std::ptrdiff_t>(std::min(most, dlc.held.size()));
        Queue(BuildUih(dlci, std::vector<std::uint8_t>(dlc.held.begin(), end)));
        dlc.held.erase(dlc.held.begin(), end);
    }
}

void ModuleSimulator::State::Log(std::string line)
{
    // Without a log callback, lines are not kept.
    if (options.log)
        logLines.push_back(std::move(line));
}

void ModuleSimulator::State::Changed()
{
    // The counter bumps before the wake-up, so a waiter that rechecks sees the change.
    ++changes;
    changedCondition.NotifyAll();
}

}  // namespace modulesim
