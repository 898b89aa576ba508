#include "platform/qt/VirtualSerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <utility>

#include <QSocketNotifier>
#include <QThread>

#include "platform/ComName.h"
#include "platform/LineRates.h"
#include "platform/Prefix.h"
#include "platform/SysError.h"
#include "platform/qt/PortLink.h"

namespace {

constexpr std::size_t kInputBufferSize = 4096;  // the application's bytes taken, not yet handed out
constexpr std::size_t kReadChunk = 4096;
constexpr int kFullRetryMs = 20;  // a full terminal nobody holds raises no POLLOUT
constexpr std::size_t kLeftOverBound = 72 * 1024;  // what a closing takes at most: more than a terminal holds
constexpr std::uint32_t kOpenCloseMask = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;
constexpr std::uint64_t kAnyPort = 0;  // tags the events the control raises itself: never dropped

[[noreturn]] void Fail(const std::string& message)
{
    throw EVirtualSerialPortError(message);
}

[[noreturn]] void FailSys(const SysError& error)
{
    Fail(error.Message());
}

int SpeedValue(speed_t speed)
{
    return static_cast<int>(line_rates::BaudOf(speed));
}

void SignalEventFd(int fd)
{
    const std::uint64_t one = 1;
    (void)RetryOnEintr([&] { return ::write(fd, &one, sizeof one); });
}

void ClearEventFd(int fd)
{
    std::uint64_t count = 0;
    (void)RetryOnEintr([&] { return ::read(fd, &count, sizeof count); });
}

UniqueFd MakeEventFd()
{
    UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!fd.IsOpen())
        FailSys(LastSysError("eventfd"));
    return fd;
}

// Blocks on the given descriptors; false when poll itself fails.
bool PollAll(pollfd* fds, nfds_t count, int timeoutMs)
{
    return RetryOnEintr([&] { return ::poll(fds, count, timeoutMs); }) != -1;
}

short PollOne(int fd, short events)
{
    pollfd one{fd, events, 0};
    return PollAll(&one, 1, 0) ? one.revents : 0;
}

// Raw, so the application's bytes pass unchanged; EXTPROC, so that its settings reach the master.
void MakeSlaveRaw(const std::string& slave)
{
    UniqueFd fd(RetryOnEintr([&] { return ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.IsOpen())
        FailSys(LastSysError("open", slave));
    termios settings{};
    if (::tcgetattr(fd.Get(), &settings) == -1)
        FailSys(LastSysError("tcgetattr", slave));
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_lflag |= EXTPROC;
    if (::tcsetattr(fd.Get(), TCSANOW, &settings) == -1)
        FailSys(LastSysError("tcsetattr", slave));
}

}  // namespace

struct TFTVirtualSerialPort::Pty {
    UniqueFd master;
    UniqueFd inotify;  // opens and closes of the slave's device node
    std::string slave;
    std::unique_ptr<PortLink> link;
};

// What the watcher thread knows of the application; watcher thread only.
struct TFTVirtualSerialPort::WatchState {
    Pty& pty;
    const std::uint64_t generation;
    int openers = 0;
    int speed = -1;  // as last reported since the opening
    int rtsControl = -1;
    bool rtsHeld = false;  // veRts 0 told for the handshake, not yet taken back
};

TFTVirtualSerialPort::TFTVirtualSerialPort(QObject* parent)
    : QObject(parent), wakeFd_(MakeEventFd()), stopFd_(MakeEventFd()), eventFd_(MakeEventFd())
{
    eventNotifier_ = new QSocketNotifier(eventFd_.Get(), QSocketNotifier::Read, this);
    connect(eventNotifier_, &QSocketNotifier::activated, this, &TFTVirtualSerialPort::dispatchEvents);
}

TFTVirtualSerialPort::~TFTVirtualSerialPort()
{
    OnVComm = nullptr;  // its owner is done with it
    try {
        RemovePort();
    } catch (const EVirtualSerialPortError&) {
        // The link could not be withdrawn; the pseudo-terminal is closed all the same.
    }
    delete eventNotifier_;  // before its descriptor closes
}

void TFTVirtualSerialPort::CreatePort(int n)
{
    MutexLock life(lifeMutex_);
    removePort();

    const std::filesystem::path link = com::Entry(n);
    prefix::EnsureDirectory(link.parent_path());
    PortLink::Claim(link);  // before the terminal is made, which may get a stale link's number

    auto pty = openPty();
    pty->link = std::make_unique<PortLink>(link, pty->slave);

    const std::uint64_t generation = generation_.load() + 1;
    {
        MutexLock input(inputMutex_);
        portExists_ = true;
    }
    MutexLock ptyLock(ptyMutex_);
    pty_ = std::move(pty);
    generation_.store(generation);
    watcher_ = std::thread(&TFTVirtualSerialPort::watch, this, std::ref(*pty_), generation);
}

std::unique_ptr<TFTVirtualSerialPort::Pty> TFTVirtualSerialPort::openPty()
{
    auto pty = std::make_unique<Pty>();
    pty->master.Reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!pty->master.IsOpen())
        FailSys(LastSysError("posix_openpt"));
    const int master = pty->master.Get();
    std::array<char, PATH_MAX> name{};
    if (::grantpt(master) == -1 || ::unlockpt(master) == -1 || ::ptsname_r(master, name.data(), name.size()) != 0)
        FailSys(LastSysError("grantpt/unlockpt/ptsname", "/dev/ptmx"));
    pty->slave = name.data();

    // Before the watch, so that this open and close go unreported.
    MakeSlaveRaw(pty->slave);
    const int packetMode = 1;
    if (::ioctl(master, TIOCPKT, &packetMode) == -1)
        FailSys(LastSysError("TIOCPKT", pty->slave));

    pty->inotify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!pty->inotify.IsOpen())
        FailSys(LastSysError("inotify_init1"));
    if (::inotify_add_watch(pty->inotify.Get(), pty->slave.c_str(), kOpenCloseMask) == -1)
        FailSys(LastSysError("inotify_add_watch", pty->slave));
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
    const bool held = portOpened_.exchange(0) != 0;
    const std::unique_ptr<Pty> pty = withdraw();
    if (held)
        reportRemoval();
    if (pty != nullptr)
        unpublish(*pty);
}

// Stops the watcher and ends waiting writers and readers; answers the pty, if there was one.
std::unique_ptr<TFTVirtualSerialPort::Pty> TFTVirtualSerialPort::withdraw()
{
    generation_.fetch_add(1);  // events still on their way are dropped
    {
        MutexLock input(inputMutex_);
        portExists_ = false;
        inputFront_ += input_.size();
        input_.clear();
    }
    inputArrived_.NotifyAll();

    SignalEventFd(stopFd_.Get());
    if (watcher_.joinable())
        watcher_.join();
    std::unique_ptr<Pty> pty;
    {
        MutexLock ptyLock(ptyMutex_);
        pty = std::move(pty_);
    }
    ClearEventFd(stopFd_.Get());
    return pty;
}

// The application still holds the port that goes: it is told the closing as for any, at once on
// the control's own thread.
void TFTVirtualSerialPort::reportRemoval()
{
    raise(kAnyPort, veDtr, 0);
    raise(kAnyPort, veRts, 0);
    raise(kAnyPort, veOpenClose, 0);
    if (QThread::currentThread() == thread())
        dispatchEvents();
}

void TFTVirtualSerialPort::unpublish(const Pty& pty)
{
    pty.link->Withdraw();
}

int TFTVirtualSerialPort::ReadArray(std::uint8_t* Data, int BytesToRead, int Timeout)
{
    if (BytesToRead <= 0)
        return 0;
    if (Data == nullptr)
        Fail("ReadArray: no buffer");
    bool wasFull = false;
    std::size_t count = 0;
    {
        MutexLock input(inputMutex_);
        if (!portExists_)
            Fail("ReadArray: no virtual port");
        const auto ready = [this]() REQUIRES(inputMutex_) {
            return !input_.empty() || !portExists_ || portOpened_.load() == 0;
        };
        inputArrived_.WaitFor(inputMutex_, std::chrono::milliseconds(std::max(Timeout, 0)), ready);
        wasFull = input_.size() >= kInputBufferSize;
        count = std::min(input_.size(), static_cast<std::size_t>(BytesToRead));
        std::copy_n(input_.begin(), count, Data);
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(count));
        inputFront_ += count;
    }
    if (wasFull && count > 0)
        SignalEventFd(wakeFd_.Get());
    return static_cast<int>(count);
}

void TFTVirtualSerialPort::WriteArray(const std::uint8_t* data, int count)
{
    if (count <= 0)
        return;
    if (data == nullptr)
        Fail("WriteArray: no data");
    MutexLock writer(writeMutex_);
    SharedLock ptyLock(ptyMutex_);
    if (pty_ == nullptr)
        Fail("WriteArray: no virtual port");
    const int master = pty_->master.Get();
    for (int done = 0; done < count;) {
        const ssize_t n = RetryOnEintr([&] { return ::write(master, data + done, static_cast<std::size_t>(count - done)); });
        if (n == -1 && errno != EAGAIN)
            FailSys(LastSysError("write", pty_->slave));
        // The watcher looks at the terminal again: it may have filled, or the write found it full.
        SignalEventFd(wakeFd_.Get());
        if (n > 0)
            done += static_cast<int>(n);
        else
            awaitRoom(master);
    }
}

// Returns when the terminal may take more; throws when the port is being removed.
void TFTVirtualSerialPort::awaitRoom(int master)
{
    // A terminal can show room a write still does not find: while a writer waits here, it is full.
    struct Waiting {
        std::atomic<int>& writers;
        explicit Waiting(std::atomic<int>& count) : writers(count) { writers.fetch_add(1); }
        ~Waiting() { writers.fetch_sub(1); }
    } waiting(writersWaiting_);
    std::array<pollfd, 2> fds{{{master, POLLOUT, 0}, {stopFd_.Get(), POLLIN, 0}}};
    if (!PollAll(fds.data(), fds.size(), -1))
        FailSys(LastSysError("poll"));
    if ((fds[1].revents & POLLIN) != 0)
        Fail("WriteArray: the virtual port was removed");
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
    SignalEventFd(wakeFd_.Get());
}

int TFTVirtualSerialPort::InQUsedBytes() const
{
    MutexLock input(inputMutex_);
    return static_cast<int>(input_.size());
}

int TFTVirtualSerialPort::ClosedQUsedBytes() const
{
    MutexLock input(inputMutex_);
    return static_cast<int>(closedLeft());
}

void TFTVirtualSerialPort::DropClosedBytes()
{
    {
        MutexLock input(inputMutex_);
        const std::size_t dropped = closedLeft();
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(dropped));
        inputFront_ += dropped;
    }
    SignalEventFd(wakeFd_.Get());  // the buffer may have room again
}

std::size_t TFTVirtualSerialPort::closedLeft() const
{
    const std::uint64_t left = closedEnd_ > inputFront_ ? closedEnd_ - inputFront_ : 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, input_.size()));
}

// Watcher thread: the slave's opens and closes, the application's settings and its bytes.
// The master is looked at only while an application holds the slave: its POLLHUP stays up
// while nobody does. While RTS is held off for a full terminal, its room is waited for.
void TFTVirtualSerialPort::watch(Pty& pty, std::uint64_t generation)
{
    WatchState state{pty, generation};
    for (;;) {
        const short masterEvents = POLLPRI | (roomToTake() > 0 ? POLLIN : 0) | (state.rtsHeld ? POLLOUT : 0);
        std::array<pollfd, 4> fds{{
            {stopFd_.Get(), POLLIN, 0},
            {wakeFd_.Get(), POLLIN, 0},
            {pty.inotify.Get(), POLLIN, 0},
            {state.openers > 0 ? pty.master.Get() : -1, masterEvents, 0},
        }};
        if (!PollAll(fds.data(), fds.size(), -1) || (fds[0].revents & POLLIN) != 0)
            return;
        if ((fds[1].revents & POLLIN) != 0)
            ClearEventFd(wakeFd_.Get());
        if ((fds[2].revents & POLLIN) != 0)
            readOpenings(state);
        if (state.openers > 0 && fds[3].revents != 0) {
            serviceMaster(state, fds[3].revents);
            if ((fds[3].revents & POLLHUP) != 0)
                confirmLastClose(state);
        }
        if (state.openers > 0)
            playRtsHandshake(state);
    }
}

std::size_t TFTVirtualSerialPort::roomToTake() const
{
    if (cts_.load() == 0)
        return 0;
    MutexLock input(inputMutex_);
    return kInputBufferSize - std::min(input_.size(), kInputBufferSize);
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
    state.speed = -1;
    state.rtsControl = -1;
    state.rtsHeld = false;
    raise(state.generation, veOpenClose, 1);
    raise(state.generation, veDtr, 1);
    raise(state.generation, veRts, 1);
}

// What the application did before it closed is told before the closing, and all it wrote is
// taken. A next opener that came meanwhile and wrote at once has its first bytes counted with the
// closed session's, as they cannot be told apart. Cts is off until the next session's grant.
void TFTVirtualSerialPort::closed(WatchState& state)
{
    takeLeftOver(state);
    cts_.store(0);
    state.rtsHeld = false;
    std::uint64_t inputEnd = 0;
    {
        MutexLock input(inputMutex_);
        inputEnd = inputFront_ + input_.size();
    }
    raise(state.generation, veDtr, 0);
    raise(state.generation, veRts, 0);
    raise(state.generation, veOpenClose, 0, inputEnd);
}

// The application is gone, so neither Cts nor the buffer's bound holds its bytes back. Its writes
// had returned, so all of them are in the terminal: a read that finds none waits for the kernel to
// pass on what it still holds before it fails (EAGAIN, or EIO once the slave is released).
void TFTVirtualSerialPort::takeLeftOver(WatchState& state)
{
    for (std::size_t taken = 0; taken < kLeftOverBound;) {
        const ssize_t length = readMaster(state, kReadChunk);
        if (length <= 0)
            return;
        taken += static_cast<std::size_t>(length);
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

void TFTVirtualSerialPort::take(WatchState& state, const std::uint8_t* data, std::size_t length)
{
    if (length == 0)
        return;
    {
        MutexLock input(inputMutex_);
        input_.insert(input_.end(), data, data + length);
    }
    inputArrived_.NotifyAll();
    if (dataEventFor_.exchange(state.generation) != state.generation)
        raise(state.generation, veData, 0);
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
    raise(state.generation, veBaud, speed);
    raise(state.generation, veRtsControl, rtsControl);
}

// An application on a pseudo-terminal has no RTS line; for one that asked for RTS/CTS handshake,
// RTS drops while a write to its terminal would block and rises once it has read it down, so that
// the module is held back instead of its data being dropped. Looked at in the terminal itself
// after each of the watcher's wakes: an opening, a settings notice, a write, the room it waits for.
void TFTVirtualSerialPort::playRtsHandshake(WatchState& state)
{
    const bool full = writersWaiting_.load() > 0 || (PollOne(state.pty.master.Get(), POLLOUT) & POLLOUT) == 0;
    const bool hold = state.rtsControl == kRtsHandshake && full;
    if (hold == state.rtsHeld)
        return;
    state.rtsHeld = hold;
    raise(state.generation, veRts, hold ? 0 : 1);
}

// Any thread: queues the event for the object's own thread, which the notifier wakes.
void TFTVirtualSerialPort::raise(std::uint64_t generation, int eventType, int value, std::uint64_t inputEnd)
{
    {
        MutexLock events(eventsMutex_);
        events_.push_back(PendingEvent{generation, eventType, value, inputEnd});
    }
    SignalEventFd(eventFd_.Get());
}

// Main thread: one event at a time, so that a handler that removes the port stops the rest.
void TFTVirtualSerialPort::dispatchEvents()
{
    ClearEventFd(eventFd_.Get());
    for (;;) {
        PendingEvent event{};
        {
            MutexLock events(eventsMutex_);
            if (events_.empty())
                return;
            event = events_.front();
            events_.pop_front();
        }
        std::uint64_t pending = event.generation;
        if (event.eventType == veData)
            dataEventFor_.compare_exchange_strong(pending, 0);
        if (event.generation != kAnyPort && event.generation != generation_.load())
            continue;
        if (event.eventType == veOpenClose)
            turnSession(event);
        if (OnVComm)
            OnVComm(this, event.eventType, event.value);
    }
}

// Main thread: each session starts and ends with Cts off; from its closing on, what it left in
// the buffer counts as a closed session's. A reader waiting for the session's bytes returns.
void TFTVirtualSerialPort::turnSession(const PendingEvent& event)
{
    SetCts(0);
    {
        MutexLock input(inputMutex_);
        portOpened_.store(event.value);
        if (event.value == 0)
            closedEnd_ = std::max(closedEnd_, event.inputEnd);
    }
    inputArrived_.NotifyAll();
}
