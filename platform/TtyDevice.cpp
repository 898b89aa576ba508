/*
 * Opens a COM name's terminal under an advisory lock and exclusive mode, and lets several threads
 * use it at once. Each operation enters as a User, counted under useMutex_. Close sets closing_,
 * wakes every poll through the eventfd, waits until no user is left, then drops exclusive mode and
 * restores the settings saved at opening. Every wait polls the tty together with the eventfd, so
 * Close ends it. Termios changes run one at a time under lineMutex_.
 */
#include "platform/TtyDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "platform/ComName.h"
#include "platform/LineRates.h"
#include "platform/PublishedPorts.h"

namespace {

// Why a COM name opens no device: nothing is in its entry's place, or something that is no link.
SysError NoDeviceAt(const std::filesystem::path& entry)
{
    std::error_code error;
    const std::filesystem::file_type type = std::filesystem::symlink_status(entry, error).type();
    // symlink_status does not follow links. A missing entry, a link that leads nowhere, or a
    // failed look at the entry all read as ENOENT.
    if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::symlink || error)
        return SysError{"readlink", entry, ENOENT};
    return SysError{"readlink", entry, EINVAL, "Not a link to a device"};
}

}  // namespace

class TtyDevice::User {
public:
    explicit User(TtyDevice& device) : device_(device)
    {
        MutexLock lock(device_.useMutex_);
        // Once Close has set closing_, no new user enters, so the count Close waits on can only
        // fall.
        entered_ = device_.tty_.IsOpen() && !device_.closing_;
        if (entered_)
            ++device_.users_;
    }
    ~User()
    {
        if (!entered_)
            return;
        MutexLock lock(device_.useMutex_);
        // The last user to leave wakes Close.
        if (--device_.users_ == 0)
            device_.usersLeft_.NotifyAll();
    }
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    explicit operator bool() const { return entered_; }

private:
    TtyDevice& device_;
    bool entered_ = false;
};

TtyDevice::~TtyDevice()
{
    Close();
}

std::optional<SysError> TtyDevice::Open(std::string_view deviceName)
{
    const std::optional<std::filesystem::path> path = com::ResolveDeviceName(deviceName);
    if (!path)
        return NoDeviceAt(com::EntryOfDevice(deviceName));
    // Looked at before the open, which its port would take for an application's.
    if (published_ports::Includes(*path))
        return SysError{"open", *path, EBUSY, "it is one of this program's virtual ports"};
    // O_NONBLOCK keeps the open from waiting for carrier and keeps reads and writes from blocking;
    // all waiting is done in poll.
    UniqueFd tty(RetryOnEintr([&] { return ::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }));
    if (!tty.IsOpen())
        return LastSysError("open", *path);
    if (::isatty(tty.Get()) == 0)
        return LastSysError("isatty", *path);
    // The lock stops a second opener even where exclusive mode does not (the superuser). Someone
    // else holding it has the device in use, as exclusive mode says to everyone else.
    if (RetryOnEintr([&] { return ::flock(tty.Get(), LOCK_EX | LOCK_NB); }) == -1)
        return errno == EWOULDBLOCK ? SysError{"flock", *path, EBUSY} : LastSysError("flock", *path);
    termios saved{};
    if (::tcgetattr(tty.Get(), &saved) == -1)
        return LastSysError("tcgetattr", *path);
    // Nothing ever reads the eventfd, so after Close's single write it stays readable for every
    // poll.
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.IsOpen())
        return LastSysError("eventfd");
    // Last, so that a failed open leaves the tty open to others.
    if (::ioctl(tty.Get(), TIOCEXCL) == -1)
        return LastSysError("TIOCEXCL", *path);

    // tty_ and wake_ are set under useMutex_, because User and IsOpen read them under that lock.
    MutexLock lock(useMutex_);
    tty_ = std::move(tty);
    wake_ = std::move(wake);
    saved_ = saved;
    path_ = *path;
    return std::nullopt;
}

void TtyDevice::Close()
{
    {
        MutexLock lock(useMutex_);
        // A second Close, or a Close on a device never opened, returns here.
        if (!tty_.IsOpen() || closing_)
            return;
        closing_ = true;
    }
    const std::uint64_t one = 1;
    RetryOnEintr([&] { return ::write(wake_.Get(), &one, sizeof one); });

    UniqueFd tty;
    {
        MutexLock lock(useMutex_);
        // Waits until every operation that entered has left. After that nothing uses wake_ or
        // tty_, so both can be taken away.
        usersLeft_.Wait(useMutex_, [this]() REQUIRES(useMutex_) { return users_ == 0; });
        tty = std::move(tty_);
        wake_.Reset();
    }
    ::ioctl(tty.Get(), TIOCNXCL);
    ::tcsetattr(tty.Get(), TCSANOW, &saved_);
}

bool TtyDevice::IsOpen()
{
    MutexLock lock(useMutex_);
    return tty_.IsOpen() && !closing_;
}

short TtyDevice::WaitReady(short events, int timeoutMs)
{
    // With events 0, the fd is -1, which poll ignores: the call only sleeps, and Close can cut it
    // short. A time-out, a poll error or a wake all give 0.
    std::array<pollfd, 2> fds{pollfd{events != 0 ? tty_.Get() : -1, events, 0}, pollfd{wake_.Get(), POLLIN, 0}};
    if (RetryOnEintr([&] { return ::poll(fds.data(), fds.size(), timeoutMs); }) <= 0 || fds[1].revents != 0)
        return 0;
    return fds[0].revents;
}

TtyDevice::ReadResult TtyDevice::Read(std::uint8_t* buffer, int size, int firstByteTimeoutMs)
{
    ReadResult result;
    const User user(*this);
    if (!user)
        return result;
    // A poll with no wait first tells whether bytes were already there, which sets atOnce.
    short ready = WaitReady(POLLIN, 0);
    result.atOnce = (ready & POLLIN) != 0;
    if (ready == 0)
        ready = WaitReady(POLLIN, firstByteTimeoutMs);
    // A nonzero answer without POLLIN means hang-up or error, so the line is counted as failing.
    bool failing = ready != 0;
    if ((ready & POLLIN) != 0) {
        const ssize_t got = RetryOnEintr([&] { return ::read(tty_.Get(), buffer, static_cast<std::size_t>(size)); });
        if (got > 0)
            result.count = static_cast<int>(got);
        // A read of 0 means the line hung up. EAGAIN means another reader took the bytes first,
        // which is no failure.
        failing = got == 0 || (got == -1 && errno != EAGAIN);
    }
    // atOnce holds only if bytes were actually read.
    result.atOnce = result.atOnce && result.count > 0;
    // A line that has hung up or fails stays ready without giving data; waiting out the
    // time-out keeps the reader from spinning until the port is closed.
    if (failing)
        WaitReady(0, firstByteTimeoutMs);
    return result;
}

int TtyDevice::Write(const std::uint8_t* bytes, int count, int msPerByte)
{
    const User user(*this);
    if (!user)
        return -1;
    // The wait is count times msPerByte: 10 bytes at 2 ms allow 20 ms. A zero in either gives a
    // poll that returns at once.
    const short ready = WaitReady(POLLOUT, count * msPerByte);
    if (ready == 0)
        return 0;
    // Ready without POLLOUT means hang-up or error, which ends the step with -1.
    if ((ready & POLLOUT) == 0)
        return -1;
    const ssize_t written = RetryOnEintr([&] { return ::write(tty_.Get(), bytes, static_cast<std::size_t>(count)); });
    if (written == -1)
        return errno == EAGAIN ? 0 : -1;
    return static_cast<int>(written);
}

template <typename Change>
std::optional<SysError> TtyDevice::ChangeTermios(Change change)
{
    const User user(*this);
    if (!user)
        return std::nullopt;
    // Two changes from different threads would otherwise each read the old settings, and one would
    // overwrite the other's bit.
    MutexLock line(lineMutex_);
    termios settings{};
    if (::tcgetattr(tty_.Get(), &settings) == -1)
        return LastSysError("tcgetattr", path_);
    change(settings);
    if (::tcsetattr(tty_.Get(), TCSANOW, &settings) == -1)
        return LastSysError("tcsetattr", path_);
    return std::nullopt;
}

std::optional<SysError> TtyDevice::SetFrameFormat(std::uint32_t baud)
{
    return ChangeTermios([baud](termios& settings) {
        ::cfmakeraw(&settings);
        // cfmakeraw already gives 8 bits without parity; clearing CSTOPB adds the single stop bit
        // of 8N1.
        settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
        // CLOCAL makes the modem status lines ignored, and CREAD turns the receiver on.
        settings.c_cflag |= CS8 | CLOCAL | CREAD;
        // A rate the setup does not offer leaves the rate it has.
        if (const std::optional<speed_t> speed = line_rates::OfferedSpeed(baud)) {
            ::cfsetispeed(&settings, *speed);
            ::cfsetospeed(&settings, *speed);
        }
    });
}

std::optional<SysError> TtyDevice::SetRtsCtsFlow(bool on)
{
    return ChangeTermios([on](termios& settings) {
        if (on)
            settings.c_cflag |= CRTSCTS;
        else
            settings.c_cflag &= ~CRTSCTS;
        // Clearing IXON turns off XON/XOFF control of output.
        settings.c_iflag &= ~static_cast<tcflag_t>(IXON);
    });
}

std::optional<SysError> TtyDevice::SetModemLine(ModemLine line, bool on)
{
    const User user(*this);
    if (!user)
        return std::nullopt;
    // TIOCMBIS raises the bits given, and TIOCMBIC lowers them.
    int bit = line == ModemLine::Dtr ? TIOCM_DTR : TIOCM_RTS;
    const unsigned long request = on ? TIOCMBIS : TIOCMBIC;
    if (::ioctl(tty_.Get(), request, &bit) == -1) {
        // A pseudo-terminal has no modem lines and answers ENOTTY: there is nothing to drive.
        if (errno == ENOTTY)
            return std::nullopt;
        return LastSysError(on ? "TIOCMBIS" : "TIOCMBIC", path_);
    }
    return std::nullopt;
}

std::uint32_t TtyDevice::OutQueueCount()
{
    const User user(*this);
    if (!user)
        return 0;
    int queued = 0;
    // TIOCOUTQ gives the bytes still in the output queue; a failure or a negative answer gives 0.
    if (::ioctl(tty_.Get(), TIOCOUTQ, &queued) == -1 || queued < 0)
        return 0;
    return static_cast<std::uint32_t>(queued);
}
