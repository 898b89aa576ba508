/*
 * Drives the simulated module from one thread and gives tests a locked view of what it has
 * recorded. Run loops over the pseudo-terminal. It reads only the octets that the engine-side
 * LineRate says have passed and hands them to Take, which records and answers them. Flush then
 * writes as much queued output as the other LineRate allows, and the loop sleeps in the link's
 * Wait until the next octet is due. Every public setter, sender and record reader takes State's
 * mutex, and senders wake the thread so queued bytes go out. Waits sleep on State's change
 * counter, rechecking their predicate without the lock.
 */
#include "sim/ModuleSimulator.h"

#include "LineRate.h"
#include "ModuleState.h"
#include "PtyLink.h"
#include "platform/Prefix.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace modulesim {

namespace {

constexpr std::int64_t kSlaveAwayRecheckNs = 20 * kNsPerMs;  // how often to look again while no one holds the slave
// Caps the octets read in one pass of the loop, however many the line says are due.
constexpr std::size_t kReadBufferSize = 4096;
constexpr std::size_t kWriteChunkSize = 16384;  // more than a terminal takes at once

// A view over the string's characters as octets; it is valid only while the string lives and stays
// unchanged.
std::span<const std::uint8_t> Bytes(const std::string& text)
{
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool Contains(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace

ModuleSimulator::ModuleSimulator(Options options)
    : options_(std::move(options)), state_(std::make_unique<State>(options_))
{
}

ModuleSimulator::~ModuleSimulator() { Stop(); }

std::int64_t ModuleSimulator::NowMs()
{
    return NowNs() / kNsPerMs;
}

std::int64_t ModuleSimulator::NowNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void ModuleSimulator::Start()
{
    // A second Start while the thread runs does nothing. The link is made before the thread, so
    // Run always finds link_ set.
    if (thread_.joinable())
        return;
    const auto root = options_.prefix.empty() ? prefix::Root() : options_.prefix;
    link_ = std::make_unique<PtyLink>(root / "dosdevices", options_.com);
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
    if (options_.log)
        options_.log("module on " + link_->LinkPath().string() + " -> " + link_->SlavePath().string());
}

void ModuleSimulator::Stop()
{
    if (!thread_.joinable())
        return;
    // stopping_ is set before Wake so that the woken loop sees it and exits. The link is dropped
    // only after the join, because the thread uses it until then.
    stopping_ = true;
    link_->Wake();
    thread_.join();
    link_.reset();
}

std::filesystem::path ModuleSimulator::LinkPath() const { return link_ ? link_->LinkPath() : std::filesystem::path(); }

std::filesystem::path ModuleSimulator::SlavePath() const { return link_ ? link_->SlavePath() : std::filesystem::path(); }

// --- The thread ---

void ModuleSimulator::Run()
{
    LineRate fromEngine(options_.baud);
    LineRate toEngine(options_.baud);
    bool slaveAway = false;
    bool engineFull = false;  // the terminal took less than the line had for the engine
    std::vector<std::uint8_t> buffer(kReadBufferSize);
    while (!stopping_) {
        const std::int64_t now = NowNs();
        // Octets found waiting are first only made known to the line by Moved; a later pass reads
        // them once Due says they have passed. For example, 10 octets at 115200 baud found at t
        // are read no earlier than t + 868056 ns.
        const std::size_t waiting = link_->Waiting();
        const std::size_t dueIn = std::min(fromEngine.Due(now), buffer.size());
        const std::size_t received = dueIn == 0 ? 0 : link_->Read(std::span(buffer).first(dueIn));
        // Take must run before Moved: it times each octet from the line's current start, which
        // Moved then advances past the octets just read.
        Take(std::span(buffer).first(received), fromEngine);
        fromEngine.Moved(now, received, dueIn, waiting);

        std::size_t written = 0;
        if (!engineFull) {
            const std::size_t dueOut = std::min(toEngine.Due(now), kWriteChunkSize);
            // Flush also reads the line's start through PassedAt(0), so it too must run before
            // Moved.
            written = dueOut == 0 ? 0 : Flush(dueOut, toEngine);
            // Framed after the flush, so that the line knows of held data even when a late look
            // found every octet framed before it due.
            toEngine.Moved(now, written, dueOut, written + PendingOutput());
            // A short write means the terminal is full. Writing then stops until Wait reports the
            // master writable or hung up.
            engineFull = written < dueOut;
        }
        EmitLog();

        std::int64_t timeout = slaveAway ? kSlaveAwayRecheckNs : -1;
        // Takes the earlier of the two lines' next due times, never below 0. For example, with no
        // slaveAway, a look due 3 ms ahead and an idle outbound line, the timeout is 3 ms. It
        // stays -1 when neither line nor slaveAway gives a time.
        for (const std::int64_t next : {fromEngine.NextLookNs(), toEngine.NextLookNs()}) {
            if (next != -1)
                timeout = std::max<std::int64_t>(0, timeout == -1 ? next - now : std::min(timeout, next - now));
        }
        const auto ready = link_->Wait(fromEngine.Idle(), engineFull, !slaveAway, timeout);
        // After a wait made while slaveAway, the loop goes straight round without touching
        // engineFull, so the next pass reads and writes before anything is decided.
        if (slaveAway) {
            slaveAway = false;  // look at the master again
            continue;
        }
        // With no one at the slave, what is written waits in the terminal for the next opener.
        if (ready.writable || ready.hungUp)
            engineFull = false;
        // A hangup with nothing moved this pass marks the slave as unheld. The next wait is then
        // bounded by kSlaveAwayRecheckNs and passes false as its third argument.
        slaveAway = ready.hungUp && received == 0 && written == 0;
    }
    EmitLog();
}

void ModuleSimulator::Take(std::span<const std::uint8_t> bytes, const LineRate& line)
{
    if (bytes.empty())
        return;
    MutexLock lock(state_->mutex);
    // The chunk is stamped with the ms at which its last octet passed, and each octet gets its own
    // pass time. At 115200 baud the k-th octet passes ceil(k × 10^10 / 115200) ns after the line's
    // start; baud 0 stamps every octet at the start.
    state_->chunks.push_back({line.PassedAt(bytes.size()) / kNsPerMs, {bytes.begin(), bytes.end()}});
    for (std::size_t k = 0; k < bytes.size(); ++k)
        state_->TakeByte(bytes[k], line.PassedAt(k + 1));
    state_->Changed();
}

void ModuleSimulator::EmitLog()
{
    std::vector<std::string> lines;
    {
        MutexLock lock(state_->mutex);
        // The lines are swapped out under the lock, so the log callback runs without holding the
        // mutex.
        lines.swap(state_->logLines);
    }
    for (const auto& line : lines)
        options_.log(line);
}

std::size_t ModuleSimulator::PendingOutput()
{
    // Held data is framed about 10 ms of line ahead, so that an RTR off stops a DLC within that.
    const std::size_t ahead = options_.baud == 0 ? kWriteChunkSize : std::max<std::size_t>(1, options_.baud / 1000);
    MutexLock lock(state_->mutex);
    state_->FrameHeldData(ahead);
    return state_->out.size() - state_->outSent;
}

std::size_t ModuleSimulator::Flush(std::size_t due, const LineRate& line)
{
    std::vector<std::uint8_t> chunk;
    {
        MutexLock lock(state_->mutex);
        // The octets are copied under the lock and written without it, so a slow terminal write
        // does not hold up callers of the public methods.
        const std::size_t count = std::min(due, state_->out.size() - state_->outSent);
        const auto from = state_->out.begin() + static_cast<std::ptrdiff_t>(state_->outSent);
        chunk.assign(from, from + static_cast<std::ptrdiff_t>(count));
    }
    // Only this thread takes bytes off the queue, so they are still there after the write.
    const std::size_t written = chunk.empty() ? 0 : link_->Write(chunk);
    MutexLock lock(state_->mutex);
    if (written > 0)
        state_->sentRuns.push_back({state_->bytesSent, written, line.PassedAt(0)});
    state_->outSent += written;
    state_->bytesSent += written;
    // The sent prefix is erased only once it is at least half the queue, which keeps the erase
    // cost amortised per octet. With an empty queue this erases nothing.
    if (state_->outSent * 2 >= state_->out.size()) {
        state_->out.erase(state_->out.begin(), state_->out.begin() + static_cast<std::ptrdiff_t>(state_->outSent));
        state_->outSent = 0;
    }
    state_->Changed();
    return written;
}

// --- Behaviour ---

void ModuleSimulator::SetAtRule(const std::string& command, AtRule rule)
{
    MutexLock lock(state_->mutex);
    state_->atRules[command] = rule;
    // The command's entry in atTries is forgotten along with the old rule, so tries counted under
    // that rule do not carry over to the new one.
    state_->atTries.erase(command);
}

void ModuleSimulator::SetSilent(bool silent)
{
    MutexLock lock(state_->mutex);
    state_->silent = silent;
}

void ModuleSimulator::SetDlcBehaviour(int dlci, DlcBehaviour behaviour)
{
    MutexLock lock(state_->mutex);
    // at() throws std::out_of_range for a DLCI outside 0..63, as do the other per-DLCI setters and
    // readers.
    state_->dlcs.at(dlci).behaviour = behaviour;
}

void ModuleSimulator::SetScript(int dlci, std::vector<ScriptStep> steps)
{
    MutexLock lock(state_->mutex);
    auto& dlc = state_->dlcs.at(dlci);
    dlc.behaviour = DlcBehaviour::Script;
    dlc.script = std::move(steps);
    // The script restarts from its first step with no input kept, even if an earlier script was
    // part-way through.
    dlc.scriptStep = 0;
    dlc.scriptInput.clear();
}

void ModuleSimulator::SetModemStatusAfterUa(std::optional<std::uint8_t> v24)
{
    MutexLock lock(state_->mutex);
    state_->modemStatusAfterUa = v24;
}

void ModuleSimulator::SetAnswerTestCommands(bool answer)
{
    MutexLock lock(state_->mutex);
    state_->answerTestCommands = answer;
}

void ModuleSimulator::SetSabmAnswered(int dlci, bool answered)
{
    MutexLock lock(state_->mutex);
    state_->dlcs.at(dlci).sabmAnswered = answered;
}

void ModuleSimulator::SetMode(Mode mode)
{
    MutexLock lock(state_->mutex);
    state_->SwitchTo(mode);
    state_->Changed();
    if (link_)
        link_->Wake();  // for the log line
}

// --- Sending ---

void ModuleSimulator::SendRaw(std::span<const std::uint8_t> bytes)
{
    {
        MutexLock lock(state_->mutex);
        state_->Queue(bytes);
    }
    if (link_)
        link_->Wake();
}

void ModuleSimulator::SendText(const std::string& text) { SendRaw(Bytes(text)); }

void ModuleSimulator::SendFrame(std::uint8_t address, std::uint8_t control, std::span<const std::uint8_t> info)
{
    SendRaw(BuildFrame(address, control, info));
}

void ModuleSimulator::SendUih(int dlci, std::span<const std::uint8_t> data)
{
    {
        MutexLock lock(state_->mutex);
        state_->QueueUih(dlci, data);
    }
    if (link_)
        link_->Wake();
}

void ModuleSimulator::SendUih(int dlci, const std::string& data) { SendUih(dlci, Bytes(data)); }

void ModuleSimulator::SendModemStatus(int dlci, std::uint8_t v24, bool command)
{
    {
        MutexLock lock(state_->mutex);
        state_->QueueModemStatus(dlci, v24, command);
    }
    if (link_)
        link_->Wake();
}

void ModuleSimulator::SendTestCommand(std::span<const std::uint8_t> value)
{
    SendRaw(BuildUih(0, BuildMessage(kMsgTest | kCr, value)));
}

void ModuleSimulator::SendBadFcs(int dlci, std::span<const std::uint8_t> data)
{
    auto frame = BuildUih(dlci, data);
    // The octet before the closing flag is the FCS. Flipping bit 0 always changes it; when that
    // would give the flag octet, bit 1 is flipped instead. For example, 0xF8 becomes 0xFA rather
    // than 0xF9.
    auto& fcs = frame[frame.size() - 2];
    fcs ^= (fcs ^ 0x01) == kFlag ? 0x02 : 0x01;  // any other value is wrong; keep it off the flag
    SendRaw(frame);
}

void ModuleSimulator::SendSharingFlags(const std::vector<std::vector<std::uint8_t>>& frames)
{
    std::vector<std::uint8_t> bytes;
    // Every frame after the first drops its opening flag, so the previous frame's closing flag
    // opens it: F9 a F9 and F9 b F9 become F9 a F9 b F9.
    for (const auto& frame : frames)
        bytes.insert(bytes.end(), frame.begin() + (bytes.empty() ? 0 : 1), frame.end());
    SendRaw(bytes);
}

// --- Records ---

Mode ModuleSimulator::CurrentMode() const
{
    MutexLock lock(state_->mutex);
    return state_->mode;
}

bool ModuleSimulator::IsDlcOpen(int dlci) const
{
    MutexLock lock(state_->mutex);
    return state_->dlcs.at(dlci).open;
}

std::vector<Chunk> ModuleSimulator::ReceivedChunks() const
{
    MutexLock lock(state_->mutex);
    return state_->chunks;
}

std::vector<std::uint8_t> ModuleSimulator::ReceivedBytes() const
{
    MutexLock lock(state_->mutex);
    std::vector<std::uint8_t> bytes;
    for (const auto& chunk : state_->chunks)
        bytes.insert(bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
    return bytes;
}

std::vector<std::string> ModuleSimulator::AtCommands() const
{
    MutexLock lock(state_->mutex);
    return state_->atCommands;
}

std::vector<Frame> ModuleSimulator::Frames() const
{
    MutexLock lock(state_->mutex);
    return state_->frames;
}

std::size_t ModuleSimulator::BadFrames() const
{
    MutexLock lock(state_->mutex);
    return state_->badFrames;
}

std::vector<ControlMessage> ModuleSimulator::ControlMessages() const
{
    MutexLock lock(state_->mutex);
    return state_->controlMessages;
}

std::vector<ModemStatus> ModuleSimulator::ModemStatusOf(int dlci) const
{
    MutexLock lock(state_->mutex);
    return state_->modemStatus.at(dlci);
}

std::vector<std::uint8_t> ModuleSimulator::ReceivedData(int dlci) const
{
    MutexLock lock(state_->mutex);
    return state_->data.at(dlci);
}

std::vector<std::vector<std::uint8_t>> ModuleSimulator::TestEchoes() const
{
    MutexLock lock(state_->mutex);
    return state_->testEchoes;
}

std::size_t ModuleSimulator::BytesSent() const
{
    MutexLock lock(state_->mutex);
    return state_->bytesSent;
}

ModuleSimulator::LineSpan ModuleSimulator::SentSpan(std::size_t first, std::size_t last) const
{
    MutexLock lock(state_->mutex);
    // passedAt finds the run that holds the octet and times it from that run's start: count 0
    // gives when the octet began, count 1 when it had passed. For example, with a run whose first
    // octet is 100, starting at S at 115200 baud, octet 110 begins at S + 868056 ns. An octet in
    // no run, such as one sent before ClearRecords, gives an empty span.
    const auto passedAt = [&](std::size_t octet, std::size_t count) REQUIRES(state_->mutex) -> std::optional<std::int64_t> {
        for (const auto& run : state_->sentRuns) {
            if (octet >= run.first && octet < run.first + run.count)
                return LineRate::PassedAt(options_.baud, run.startNs, octet - run.first + count);
        }
        return std::nullopt;
    };
    const auto start = passedAt(first, 0);
    const auto end = passedAt(last, 1);
    if (!start || !end)
        return {};
    return {*start, *end};
}

void ModuleSimulator::ClearRecords()
{
    MutexLock lock(state_->mutex);
    state_->chunks.clear();
    state_->atCommands.clear();
    state_->frames.clear();
    state_->badFrames = 0;
    state_->controlMessages.clear();
    for (auto& list : state_->modemStatus)
        list.clear();
    for (auto& bytes : state_->data)
        bytes.clear();
    state_->testEchoes.clear();
    state_->sentRuns.clear();
}

ModuleSimulator::CarriedData ModuleSimulator::DataCarriedSince(std::int64_t fromNs) const
{
    MutexLock lock(state_->mutex);
    CarriedData carried;
    for (const Frame& frame : state_->frames) {
        if (frame.passedNs <= fromNs || frame.Kind() != kUih || frame.Dlci() == 0)
            continue;
        // The first frame only opens the span: its data passed before its closing flag, so it is
        // not counted, while the data of every later frame is.
        if (carried.span.startNs == 0)
            carried.span.startNs = frame.passedNs;
        else
            carried.bytes[frame.Dlci()] += frame.info.size();
        carried.span.endNs = frame.passedNs;
        carried.lastFrameNs[frame.Dlci()] = frame.passedNs;
    }
    return carried;
}

// --- Waits ---

bool ModuleSimulator::WaitFor(const std::function<bool()>& pred, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The change count is read before pred runs, so a change made while pred is checking ends
        // the wait instead of being missed.
        std::uint64_t seen;
        {
            MutexLock lock(state_->mutex);
            seen = state_->changes;
        }
        if (pred())
            return true;
        const auto changedSince = [&]() REQUIRES(state_->mutex) { return state_->changes != seen; };
        bool changed = false;
        {
            MutexLock lock(state_->mutex);
            changed = state_->changedCondition.WaitUntil(state_->mutex, deadline, changedSince);
        }
        // At the deadline the predicate gets one last look.
        if (!changed)
            return pred();
    }
}

std::optional<Frame> ModuleSimulator::WaitForFrame(const std::function<bool(const Frame&)>& match,
                                                   int timeoutMs, std::size_t from) const
{
    std::optional<Frame> found;
    // next moves past every frame already handed to match, so each retry tests only frames
    // recorded since the last one. Frames are copied under the lock and matched without it.
    std::size_t next = from;
    WaitFor(
        [&] {
            std::vector<Frame> fresh;
            {
                MutexLock lock(state_->mutex);
                if (next < state_->frames.size())
                    fresh.assign(state_->frames.begin() + static_cast<std::ptrdiff_t>(next), state_->frames.end());
                next = std::max(next, state_->frames.size());
            }
            const auto hit = std::find_if(fresh.begin(), fresh.end(), match);
            if (hit != fresh.end())
                found = *hit;
            return found.has_value();
        },
        timeoutMs);
    return found;
}

bool ModuleSimulator::WaitForData(int dlci, std::span<const std::uint8_t> expected, int timeoutMs) const
{
    return WaitFor(
        [&] {
            MutexLock lock(state_->mutex);
            return Contains(state_->data.at(dlci), expected);
        },
        timeoutMs);
}

bool ModuleSimulator::WaitForData(int dlci, const std::string& expected, int timeoutMs) const
{
    return WaitForData(dlci, Bytes(expected), timeoutMs);
}

bool ModuleSimulator::WaitForAtCommand(const std::string& command, int timeoutMs) const
{
    return WaitFor(
        [&] {
            MutexLock lock(state_->mutex);
            return std::ranges::find(state_->atCommands, command) != state_->atCommands.end();
        },
        timeoutMs);
}

bool ModuleSimulator::WaitForMode(Mode mode, int timeoutMs) const
{
    return WaitFor([&] { return CurrentMode() == mode; }, timeoutMs);
}

bool ModuleSimulator::WaitForDlcOpen(int dlci, bool open, int timeoutMs) const
{
    return WaitFor([&] { return IsDlcOpen(dlci) == open; }, timeoutMs);
}

}  // namespace modulesim
