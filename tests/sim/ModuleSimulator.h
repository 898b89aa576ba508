#pragma once

// A simulated modem module behind a pseudo-terminal, for tests and for trying the program by hand.
//
// The simulator owns the master of a pseudo-terminal and publishes the slave as
// <prefix>/dosdevices/COMn, so the serial link opens it like a real module. It answers the AT
// start-up dialogue, switches to the basic multiplexer option after AT+CMUX=0, answers SABM and
// DISC with UA, exchanges modem status and test messages on DLCI 0, and loops data back (or runs a
// script) on the data DLCs. Every byte it receives is recorded with its time, and so are the
// frames and AT commands decoded from them. Faults (silence, garbage, bad FCS, shared flags), a
// limited line rate and holding data while the engine is not ready to receive are available on
// demand.
//
// Threads: the simulator runs one thread of its own that owns the pseudo-terminal. Every public
// operation may be called from any thread; sends are queued to that thread and go out whole, in
// the order they were called. The log callback of Options is called on the simulator thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace modulesim {

class LineRate;
class PtyLink;

inline constexpr std::int64_t kNsPerMs = 1'000'000;
inline constexpr int kDlciCount = 64;

// One entry for each DLCI, indexed by the DLCI as frames carry it.
template <typename T>
struct PerDlci : std::array<T, kDlciCount> {
    using Entries = std::array<T, kDlciCount>;
    T& operator[](int dlci) { return Entries::operator[](static_cast<std::size_t>(dlci)); }
    const T& operator[](int dlci) const { return Entries::operator[](static_cast<std::size_t>(dlci)); }
    T& at(int dlci) { return Entries::at(static_cast<std::size_t>(dlci)); }
    const T& at(int dlci) const { return Entries::at(static_cast<std::size_t>(dlci)); }
};

// Octets of the basic option, as this module uses them.
inline constexpr std::uint8_t kFlag = 0xF9;
inline constexpr std::uint8_t kEa = 0x01;
inline constexpr std::uint8_t kCr = 0x02;
inline constexpr std::uint8_t kPf = 0x10;
inline constexpr std::uint8_t kSabm = 0x2F;  // P/F clear; 0x3F with P
inline constexpr std::uint8_t kUa = 0x63;    // 0x73 with F
inline constexpr std::uint8_t kDm = 0x0F;    // 0x1F with F
inline constexpr std::uint8_t kDisc = 0x43;  // 0x53 with P
inline constexpr std::uint8_t kUih = 0xEF;
inline constexpr std::uint8_t kUi = 0x03;

// Control-channel message types with the C/R bit clear.
inline constexpr std::uint8_t kMsgTest = 0x21;
inline constexpr std::uint8_t kMsgModemStatus = 0xE1;
inline constexpr std::uint8_t kMsgCloseDown = 0xC1;
inline constexpr std::uint8_t kMsgPowerSaving = 0x41;

// V.24 bits of a modem-status octet.
inline constexpr std::uint8_t kV24Fc = 0x02;
inline constexpr std::uint8_t kV24Rtc = 0x04;
inline constexpr std::uint8_t kV24Rtr = 0x08;
inline constexpr std::uint8_t kV24Ic = 0x40;
inline constexpr std::uint8_t kV24Dv = 0x80;
// RTC|RTR|DV|EA: what the module sends for a DLC it has just established.
inline constexpr std::uint8_t kV24Ready = kV24Rtc | kV24Rtr | kV24Dv | kEa;

// --- Frame code of the simulator's own (independent of the product's codec) ---

// FCS of the given octets (reflected CRC-8, x^8+x^2+x+1, start 0xFF, ones' complement).
std::uint8_t Fcs(std::span<const std::uint8_t> octets);

// Address octet for a DLCI with EA and C/R set: (dlci << 2) | 3.
constexpr std::uint8_t Address(int dlci) { return static_cast<std::uint8_t>((dlci << 2) | kEa | kCr); }

// A whole frame, flags included: F9 address control length info FCS F9. The length field has
// one octet up to 127 information octets, two above. The FCS covers address, control and length
// for UIH (control & 0xEF == 0xEF) and everything from the address to the end of info otherwise.
std::vector<std::uint8_t> BuildFrame(std::uint8_t address, std::uint8_t control,
                                     std::span<const std::uint8_t> info = {});

// UIH frame on a DLCI with address (dlci << 2) | 3.
std::vector<std::uint8_t> BuildUih(int dlci, std::span<const std::uint8_t> info);

// A control-channel message: type octet, length octet (n << 1) | 1, value.
std::vector<std::uint8_t> BuildMessage(std::uint8_t type, std::span<const std::uint8_t> value);

// A frame decoded from the engine's bytes.
struct Frame {
    std::int64_t timeMs = 0;          // monotonic ms when its closing flag arrived
    std::int64_t passedNs = 0;        // the same in ns: when the line had carried the closing flag
    std::uint8_t address = 0;
    std::uint8_t control = 0;
    std::vector<std::uint8_t> info;
    std::vector<std::uint8_t> wire;   // opening flag to closing flag, as received

    int Dlci() const { return address >> 2; }
    // Control with P/F ignored: kSabm, kUa, kDm, kDisc, kUih, kUi or anything else.
    std::uint8_t Kind() const { return control & static_cast<std::uint8_t>(~kPf); }
};

// A message received on DLCI 0.
struct ControlMessage {
    std::int64_t timeMs = 0;
    std::uint8_t type = 0;            // as received, C/R bit included (0xE1, 0x23, 0xC1, ...)
    std::vector<std::uint8_t> value;  // the octets after the length field
};

// A modem-status message from the engine.
struct ModemStatus {
    std::int64_t timeMs = 0;
    std::uint8_t v24 = 0;
    std::optional<std::uint8_t> breakOctet;  // present when the message carried one
};

// Bytes from the engine as one read returned them, timed by the arrival of the last.
struct Chunk {
    std::int64_t timeMs = 0;
    std::vector<std::uint8_t> bytes;
};

// How the module answers one AT command.
enum class AtAnswer { Ok, Error, Silence };

struct AtRule {
    AtAnswer answer = AtAnswer::Ok;
    int silentTries = 0;  // the first k receptions of the command get no answer at all
};

// When the "Python" start applies: off (plain AT dialogue), on the first plain "AT" (answered
// OK when Options::answerPlainAt, then multiplexing), or multiplexing from the start.
enum class PythonStart { Off, AfterAt, Immediately };

// What a data DLC does with the bytes it receives (only while it is established).
enum class DlcBehaviour {
    Loopback,     // send every byte back
    Sink,         // keep them, answer nothing
    Script,       // play the DLC's script (SetScript), then sink
    AtResponder,  // loop every byte back; a line ending in CR that starts with AT also gets
                  // "\r\nOK\r\n"
};

// One step of a DLC script: once the bytes received since the previous step contain `expect`,
// send `reply` (split into UIH frames like loop-back data).
struct ScriptStep {
    std::string expect;
    std::string reply;
};

enum class Mode { At, Mux };

struct Options {
    std::filesystem::path prefix;        // empty: $ARDEVO_PREFIX or ~/.ardevo
    int com = 3;                         // the link is <prefix>/dosdevices/COM<com>
    std::string model = "MODEL-X";       // answer line of a command containing I4; empty: none
    PythonStart python = PythonStart::Off;
    bool answerPlainAt = true;           // plain "AT" answered OK (in AT mode)
    bool echoAtStart = false;            // echo on before any E1
    AtAnswer defaultAnswer = AtAnswer::Ok;
    std::optional<std::uint8_t> modemStatusAfterUa = kV24Ready;  // sent for DLCs 1..63 after UA
    bool answerTestCommands = true;      // a test command gets a test response
    std::size_t maxUihData = 100;        // largest information field the module sends
    unsigned baud = 0;                   // line rate (10/baud s an octet, both ways); 0: none
    DlcBehaviour dlcBehaviour = DlcBehaviour::Loopback;  // for every data DLC at the start
    // A data DLC's frames wait while the engine's last modem status for it had RTR off, as a
    // module under hardware flow control holds its data; other DLCs and DLCI 0 go on.
    bool honourRtr = false;
    std::function<void(const std::string&)> log;         // readable event lines; may be empty
};

class ModuleSimulator {
public:
    explicit ModuleSimulator(Options options = {});
    ~ModuleSimulator();  // Stop()
    ModuleSimulator(const ModuleSimulator&) = delete;
    ModuleSimulator& operator=(const ModuleSimulator&) = delete;

    // Opens the pseudo-terminal, links the slave as dosdevices/COMn (creating dosdevices/, and
    // replacing only a stale link into /dev/pts/), starts the thread. Throws std::runtime_error.
    void Start();
    // Ends the thread, removes the link (if it is still ours) and closes the master.
    void Stop();

    std::filesystem::path LinkPath() const;   // <prefix>/dosdevices/COMn
    std::filesystem::path SlavePath() const;  // /dev/pts/N

    // Monotonic milliseconds, the clock of every recorded time, and the same in ns.
    static std::int64_t NowMs();
    static std::int64_t NowNs();

    // --- Behaviour, changeable at any time ---
    void SetAtRule(const std::string& command, AtRule rule);  // command without CR, exact text
    void SetSilent(bool silent);  // silent: records everything, answers and changes nothing
    void SetDlcBehaviour(int dlci, DlcBehaviour behaviour);
    void SetScript(int dlci, std::vector<ScriptStep> steps);  // also selects Script
    void SetModemStatusAfterUa(std::optional<std::uint8_t> v24);
    void SetAnswerTestCommands(bool answer);
    void SetSabmAnswered(int dlci, bool answered);  // false: SABM and DISC on it get nothing
    void SetMode(Mode mode);  // force AT or multiplexer mode (closes every DLC)

    // --- Sending to the engine (queued; each call goes out whole) ---
    void SendRaw(std::span<const std::uint8_t> bytes);  // garbage, hand-made frames, AT text
    void SendText(const std::string& text);
    void SendFrame(std::uint8_t address, std::uint8_t control, std::span<const std::uint8_t> info = {});
    void SendUih(int dlci, std::span<const std::uint8_t> data);  // split by maxUihData
    void SendUih(int dlci, const std::string& data);
    void SendModemStatus(int dlci, std::uint8_t v24, bool command = true);  // type E3 or E1
    void SendTestCommand(std::span<const std::uint8_t> value);              // type 23
    void SendBadFcs(int dlci, std::span<const std::uint8_t> data);          // UIH, FCS wrong
    // The frames back to back with one flag between neighbours (each built with BuildFrame).
    void SendSharingFlags(const std::vector<std::vector<std::uint8_t>>& frames);

    // --- Recording (copies, thread-safe) ---
    Mode CurrentMode() const;
    bool IsDlcOpen(int dlci) const;
    std::vector<Chunk> ReceivedChunks() const;
    std::vector<std::uint8_t> ReceivedBytes() const;       // all bytes, in order
    std::vector<std::string> AtCommands() const;           // from "AT" to before CR, in order
    std::vector<Frame> Frames() const;                     // good frames, in order
    std::size_t BadFrames() const;                         // dropped: wrong FCS or closing flag
    std::vector<ControlMessage> ControlMessages() const;   // DLCI 0 UIH messages, in order
    std::vector<ModemStatus> ModemStatusOf(int dlci) const;  // MSC from the engine for a DLCI
    std::vector<std::uint8_t> ReceivedData(int dlci) const;  // UIH data on DLCI 1..63
    std::vector<std::vector<std::uint8_t>> TestEchoes() const;  // test responses to our commands
    std::size_t BytesSent() const;                         // written to the engine so far
    // When the line carried the sent octets first to last (counted as BytesSent counts them):
    // from the start of the first to the end of the last. Both 0 until they have gone.
    struct LineSpan {
        std::int64_t startNs = 0;
        std::int64_t endNs = 0;
    };
    LineSpan SentSpan(std::size_t first, std::size_t last) const;
    // The engine's data on DLCIs 1 to 63 in the frames whose closing flag passed after fromNs,
    // measured over the span in which the line carried it: from the closing flag of the first of
    // these frames to that of the last, with the data of every frame after the first.
    struct CarriedData {
        LineSpan span;
        PerDlci<std::size_t> bytes{};
        PerDlci<std::int64_t> lastFrameNs{};  // closing flag of its last frame, 0 for none
    };
    CarriedData DataCarriedSince(std::int64_t fromNs) const;
    // Forgets every record (bytes, frames, commands, messages, data), not the mode or DLC state.
    void ClearRecords();

    // --- Waits (false or nothing after timeoutMs) ---
    // pred is called without the simulator's lock held, after every change and once at the start.
    bool WaitFor(const std::function<bool()>& pred, int timeoutMs) const;
    // First frame at index >= from (in Frames()) that matches; match is called without the lock.
    std::optional<Frame> WaitForFrame(const std::function<bool(const Frame&)>& match, int timeoutMs,
                                      std::size_t from = 0) const;
    bool WaitForData(int dlci, std::span<const std::uint8_t> expected, int timeoutMs) const;  // contained
    bool WaitForData(int dlci, const std::string& expected, int timeoutMs) const;
    bool WaitForAtCommand(const std::string& command, int timeoutMs) const;
    bool WaitForMode(Mode mode, int timeoutMs) const;
    bool WaitForDlcOpen(int dlci, bool open, int timeoutMs) const;

private:
    struct State;

    void Run();  // the simulator thread
    // Records and answers bytes that the line has passed from the engine.
    void Take(std::span<const std::uint8_t> bytes, const LineRate& line);
    // The bytes waiting for the engine, held data framed ahead of the line.
    std::size_t PendingOutput();
    // Writes up to `due` waiting bytes that the line has passed to the engine; answers the count.
    std::size_t Flush(std::size_t due, const LineRate& line);
    void EmitLog();

    Options options_;
    std::unique_ptr<State> state_;   // everything shared with the thread, behind its mutex
    std::unique_ptr<PtyLink> link_;  // set by Start, dropped by Stop (caller's thread)
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace modulesim
