#include "platform/qt/VirtualSerialPort.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>

#include <QThread>

#include "platform/ComName.h"
#include "platform/LineRates.h"
#include "platform/Prefix.h"
#include "platform/PublishedPorts.h"
#include "platform/SysError.h"
#include "platform/qt/PortLink.h"

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr int kFullRetryMs = 20;  // a full terminal nobody holds raises no POLLOUT
constexpr std::uint32_t kOpenCloseMask = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

int SpeedValue(speed_t speed)
{
    return static_cast<int>(line_rates::BaudOf(speed));
}

// Raw, so the application's bytes pass unchanged; EXTPROC, so that its settings reach the master.
void MakeSlaveRaw(const std::string& slave)
{
    UniqueFd fd(RetryOnEintr([&] { return ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.IsOpen())
        throw EVirtualSerialPortError(LastSysError("open", slave));
    termios settings{};
    if (::tcgetattr(fd.Get(), &settings) == -1)
        throw EVirtualSerialPortError(LastSysError("tcgetattr", slave));
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_lflag |= EXTPROC;
    if (::tcsetattr(fd.Get(), TCSANOW, &settings) == -1)
        throw EVirtualSerialPortError(LastSysError("tcsetattr", slave));
}

}  // namespace

struct TFTVirtualSerialPort::Pty {
    UniqueFd master;
    UniqueFd inotify;  // opens and closes of the slave's device node
    std::string slave;
    published_ports::Entry published;  // the module port is never this terminal
    std::unique_ptr<PortLink> link;
};

// What the watcher thread knows of the application; watcher thread only.
struct TFTVirtualSerialPort::WatchState {
    Pty& pty;
    const std::uint64_t generation;
    int openers = 0;
    int speed = -1;  // as last reported since the opening
    int rtsControl = -1;
};

TFTVirtualSerialPort::TFTVirtualSerialPort(QObject* parent)
    : QObject(parent), events_(*this, [this](const PortEvents::Event& event) { deliver(event); }), input_(wakeFd_)
{
}

TFTVirtualSerialPort::~TFTVirtualSerialPort()
{
    OnVComm = nullptr;  // its owner is done with it
    try {
        RemovePort();
    } catch (const EVirtualSerialPortError&) {
        // The link could not be withdrawn; the pseudo-terminal is closed all the same.
    }
}

void TFTVirtualSerialPort::CreatePort(int n)
{
    MutexLock life(lifeMutex_);
    removePort();

    const std::filesystem::path link = com::Entry(n);
    prefix::EnsureDirectory(link.parent_path());
    PortLink::Claim(link);  // before the terminal is made, which may get a stale link's number

    auto pty = openPty();
    if (const std::optional<SysError> error = pty->published.Record(pty->slave))
        throw EVirtualSerialPortError(*error);
    pty->link = std::make_unique<PortLink>(link, pty->slave);

    input_.Open();
    MutexLock ptyLock(ptyMutex_);
    pty_ = std::move(pty);
    const std::uint64_t generation = events_.BeginPort();
    watcher_ = std::thread(&TFTVirtualSerialPort::watch, this, std::ref(*pty_), generation);
}

std::unique_ptr<TFTVirtualSerialPort::Pty> TFTVirtualSerialPort::openPty()
{
    auto pty = std::make_unique<Pty>();
    pty->master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!pty->master.IsOpen())
        throw EVirtualSerialPortError(LastSysError("posix_openpt"));
    const int master = pty->master.Get();
    std::array<char, PATH_MAX> name{};
    if (::grantpt(master) == -1 || ::unlockpt(master) == -1 || ::ptsname_r(master, name.data(), name.size()) != 0)
        throw EVirtualSerialPortError(LastSysError("grantpt/unlockpt/ptsname", "/dev/ptmx"));
    pty->slave = name.data();

    // Before the watch, so that this open and close go unreported.
    MakeSlaveRaw(pty->slave);
    const int packetMode = 1;
    if (::ioctl(master, TIOCPKT, &packetMode) == -1)
        throw EVirtualSerialPortError(LastSysError("TIOCPKT", pty->slave));

    pty->inotify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!pty->inotify.IsOpen())
        throw EVirtualSerialPortError(LastSysError("inotify_init1"));
    if (::inotify_add_watch(pty->inotify.Get(), pty->slave.c_str(), kOpenCloseMask) == -1)
        throw EVirtualSerialPortError(LastSysError("inotify_add_watch", pty->slave));
    return pty;
}

void TFTVirtualSerialPort::RemovePort()
{
    MutexLock life(lifeMutex_);
    removePort();
}

// The pty stays open until the closing has been told.
void TFTVirtualSerialPort::removePort()
{
    const bool held = input_.ForgetOpened();
    const std::unique_ptr<Pty> pty = withdraw();
    if (held)
        reportRemoval();
    if (pty != nullptr)
        unpublish(*pty);
}

// Stops the watcher and ends waiting writers and readers; answers the pty, if there was one.
std::unique_ptr<TFTVirtualSerialPort::Pty> TFTVirtualSerialPort::withdraw()
{
    events_.EndPort();
    input_.Close();

    stopFd_.Signal();
    if (watcher_.joinable())
        watcher_.join();
    std::unique_ptr<Pty> pty;
    {
        MutexLock ptyLock(ptyMutex_);
        pty = std::move(pty_);
    }
    stopFd_.Clear();
    return pty;
}

// The application still holds the port that goes: it is told the closing as for any, at once on
// the control's own thread.
void TFTVirtualSerialPort::reportRemoval()
{
    events_.Raise(PortEvents::kAnyPort, veDtr, 0);
    events_.Raise(PortEvents::kAnyPort, veRts, 0);
    events_.Raise(PortEvents::kAnyPort, veOpenClose, 0);
    if (QThread::currentThread() == thread())
        events_.Dispatch();
}

void TFTVirtualSerialPort::unpublish(const Pty& pty)
{
    pty.link->Withdraw();
}

int TFTVirtualSerialPort::ReadArray(std::uint8_t* Data, int BytesToRead, int Timeout)
{
    return input_.Read(Data, BytesToRead, Timeout);
}

void TFTVirtualSerialPort::WriteArray(const std::uint8_t* data, int count)
{
    if (count <= 0)
        return;
    if (data == nullptr)
        throw EVirtualSerialPortError("WriteArray: no data");
    MutexLock writer(writeMutex_);
    SharedLock ptyLock(ptyMutex_);
    if (pty_ == nullptr)
        throw EVirtualSerialPortError("WriteArray: no virtual port");
    const int master = pty_->master.Get();
    for (int done = 0; done < count;) {
        const ssize_t n = RetryOnEintr([&] { return ::write(master, data + done, static_cast<std::size_t>(count - done)); });
        if (n == -1 && errno != EAGAIN)
            throw EVirtualSerialPortError(LastSysError("write", pty_->slave));
        // The watcher looks at the terminal again: it may have filled, or the write found it full.
        wakeFd_.Signal();
        if (n > 0)
            done += static_cast<int>(n);
        else
            awaitRoom(master);
    }
}

// Returns when the terminal may take more; throws when the port is being removed.
void TFTVirtualSerialPort::awaitRoom(int master)
{
    const RtsHandshake::Waiting waiting(rts_);
    std::array<pollfd, 2> fds{{{master, POLLOUT, 0}, {stopFd_.Get(), POLLIN, 0}}};
    if (!PollAll(fds.data(), fds.size(), -1))
        throw EVirtualSerialPortError(LastSysError("poll"));
    if ((fds[1].revents & POLLIN) != 0)
        throw EVirtualSerialPortError("WriteArray: the virtual port was removed");
    // A waiting write is woken once the application has read the terminal down.
    if ((fds[0].revents & POLLOUT) != 0)
        return;
    // Nobody holds the slave: POLLHUP comes at once and POLLOUT only with room, so look again later.
    pollfd stop{stopFd_.Get(), POLLIN, 0};
    PollAll(&stop, 1, kFullRetryMs);
}

void TFTVirtualSerialPort::SetCts(int on)
{
    cts_.store(on);
    wakeFd_.Signal();
}

int TFTVirtualSerialPort::InQUsedBytes() const
{
    return input_.Used();
}

int TFTVirtualSerialPort::ClosedQUsedBytes() const
{
    return input_.ClosedUsed();
}

bool TFTVirtualSerialPort::ClosedSessionTaken() const
{
    return input_.ClosedTaken();
}

void TFTVirtualSerialPort::DropClosedBytes()
{
    input_.DropClosed();
}

// Watcher thread: the slave's opens and closes, the application's settings and its bytes.
// The master is polled only while an application holds the slave: its POLLHUP stays up while
// nobody does; what a closed session left in the terminal is read at each wake instead, the
// buffer's room among them. While RTS is held off for a full terminal, its room is waited for.
void TFTVirtualSerialPort::watch(Pty& pty, std::uint64_t generation)
{
    WatchState state{pty, generation};
    for (;;) {
        const short masterEvents = POLLPRI | (roomToTake() > 0 ? POLLIN : 0) | (rts_.Held() ? POLLOUT : 0);
        std::array<pollfd, 4> fds{{
            {stopFd_.Get(), POLLIN, 0},
            {wakeFd_.Get(), POLLIN, 0},
            {pty.inotify.Get(), POLLIN, 0},
            {state.openers > 0 ? pty.master.Get() : -1, masterEvents, 0},
        }};
        if (!PollAll(fds.data(), fds.size(), -1) || (fds[0].revents & POLLIN) != 0)
            return;
        if ((fds[1].revents & POLLIN) != 0)
            wakeFd_.Clear();
        if ((fds[2].revents & POLLIN) != 0)
            readOpenings(state);
        if (state.openers > 0 && fds[3].revents != 0) {
            serviceMaster(state, fds[3].revents);
            if ((fds[3].revents & POLLHUP) != 0)
                confirmLastClose(state);
        }
        if (state.openers > 0)
            playRtsHandshake(state);
        else
            takeLeftOver(state);
    }
}

std::size_t TFTVirtualSerialPort::roomToTake() const
{
    if (cts_.load() == 0)
        return 0;
    return input_.Room();
}

void TFTVirtualSerialPort::readOpenings(WatchState& state)
{
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t length = RetryOnEintr([&] { return ::read(state.pty.inotify.Get(), buffer.data(), buffer.size()); });
        if (length <= 0)
            return;
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            onOpening(state, event->mask);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

void TFTVirtualSerialPort::onOpening(WatchState& state, std::uint32_t mask)
{
    if ((mask & IN_Q_OVERFLOW) != 0) {
        // The count is lost; the master's hang-up tells whether anybody still holds the slave.
        const bool held = (PollOne(state.pty.master.Get(), 0) & POLLHUP) == 0;
        if (held == (state.openers > 0))
            return;
        state.openers = held ? 1 : 0;
        if (held)
            opened(state);
        else
            closed(state);
    } else if ((mask & IN_OPEN) != 0) {
        if (++state.openers == 1)
            opened(state);
    } else if ((mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) != 0 && state.openers > 0) {
        if (--state.openers == 0)
            closed(state);
    }
}

// The close of the last opener is queued before the hang-up rises; one still up after the queue
// is read means the count went astray, and nobody holds the slave.
void TFTVirtualSerialPort::confirmLastClose(WatchState& state)
{
    readOpenings(state);
    if (state.openers > 0 && (PollOne(state.pty.master.Get(), 0) & POLLHUP) != 0) {
        state.openers = 0;
        closed(state);
    }
}

void TFTVirtualSerialPort::opened(WatchState& state)
{
    input_.BeginSession();
    state.speed = -1;
    state.rtsControl = -1;
    rts_.Reset();
    events_.Raise(state.generation, veOpenClose, 1);
    events_.Raise(state.generation, veDtr, 1);
    events_.Raise(state.generation, veRts, 1);
}

// What the application did before it closed is told before the closing. A next opener that came
// meanwhile and wrote at once has its first bytes counted with the closed session's, as they
// cannot be told apart. Cts is off until the next session's grant.
void TFTVirtualSerialPort::closed(WatchState& state)
{
    input_.EndSession();
    takeLeftOver(state);
    cts_.store(0);
    rts_.Reset();
    events_.Raise(state.generation, veDtr, 0);
    events_.Raise(state.generation, veRts, 0);
    events_.Raise(state.generation, veOpenClose, 0);
}

// The application is gone, so Cts no longer holds its bytes back; what the buffer has no room for
// waits in the terminal, holding back a next application's writes, until room comes. Its writes
// had returned, so all of them are in the terminal: a read that finds none waits for the kernel
// to pass on what it still holds before it fails (EAGAIN, or EIO once the slave is released).
void TFTVirtualSerialPort::takeLeftOver(WatchState& state)
{
    while (input_.LeftOverWaits()) {
        const std::size_t room = std::min(input_.LeftOverRoom(), kReadChunk);
        if (room == 0)
            return;
        if (readMaster(state, room) <= 0) {
            input_.LeftOverTaken();
            return;
        }
    }
}

// One read of the master while the application holds it. Answers whether anything was read.
bool TFTVirtualSerialPort::serviceMaster(WatchState& state, short revents)
{
    const std::size_t room = std::min(roomToTake(), kReadChunk);
    const bool wanted = (revents & POLLPRI) != 0 || (room > 0 && (revents & POLLIN) != 0);
    return wanted && readMaster(state, room) > 0;
}

// One read of the master: a settings notice, or up to room bytes of data taken into the input
// buffer. Answers what read answered.
ssize_t TFTVirtualSerialPort::readMaster(WatchState& state, std::size_t room)
{
    // With a notice pending the read answers the status octet alone.
    std::array<std::uint8_t, kReadChunk + 1> packet{};
    const ssize_t length = RetryOnEintr([&] { return ::read(state.pty.master.Get(), packet.data(), room + 1); });
    if (length <= 0)
        return length;
    if (packet[0] == TIOCPKT_DATA)
        take(state, packet.data() + 1, static_cast<std::size_t>(length - 1));
    else if ((packet[0] & TIOCPKT_IOCTL) != 0)
        readSettings(state);
    return length;
}

// Bytes read while nobody holds the slave are what the last session left.
void TFTVirtualSerialPort::take(WatchState& state, const std::uint8_t* data, std::size_t length)
{
    if (length == 0)
        return;
    if (state.openers > 0)
        input_.Append(data, length);
    else
        input_.AppendLeftOver(data, length);
    events_.RaiseData(state.generation);
}

void TFTVirtualSerialPort::readSettings(WatchState& state)
{
    const int master = state.pty.master.Get();
    termios settings{};
    if (::tcgetattr(master, &settings) == -1)
        return;
    if ((settings.c_lflag & EXTPROC) == 0) {
        settings.c_lflag |= EXTPROC;
        ::tcsetattr(master, TCSANOW, &settings);  // its own notice reports nothing new
    }
    const int speed = SpeedValue(::cfgetospeed(&settings));
    const int rtsControl = (settings.c_cflag & CRTSCTS) != 0 ? kRtsHandshake : kNoRtsHandshake;
    if (speed == state.speed && rtsControl == state.rtsControl)
        return;
    state.speed = speed;
    state.rtsControl = rtsControl;
    events_.Raise(state.generation, veBaud, speed);
    events_.Raise(state.generation, veRtsControl, rtsControl);
}

// Looked at in the terminal itself after each of the watcher's wakes: an opening, a settings
// notice, a write, the room it waits for.
void TFTVirtualSerialPort::playRtsHandshake(WatchState& state)
{
    const std::optional<int> rts = rts_.Play(state.pty.master.Get(), state.rtsControl == kRtsHandshake);
    if (rts.has_value())
        events_.Raise(state.generation, veRts, *rts);
}

// Main thread.
void TFTVirtualSerialPort::deliver(const PortEvents::Event& event)
{
    if (event.eventType == veOpenClose)
        turnSession(event);
    if (OnVComm)
        OnVComm(this, event.eventType, event.value);
}

// Main thread: each session starts and ends with Cts off. A reader waiting for the session's
// bytes returns.
void TFTVirtualSerialPort::turnSession(const PortEvents::Event& event)
{
    SetCts(0);
    input_.TurnSession(event.value);
}
