#include "PtyLink.h"

#include "platform/ComName.h"
#include "platform/SysError.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace modulesim {

namespace {

[[noreturn]] void Fail(const std::string& operation, const std::string& path = {})
{
    throw std::runtime_error("module simulator: " + LastSysError(operation, path).Message());
}

UniqueFd OpenMaster()
{
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master.IsOpen())
        Fail("posix_openpt");
    if (grantpt(master.Get()) == -1)
        Fail("grantpt");
    if (unlockpt(master.Get()) == -1)
        Fail("unlockpt");
    // Termios calls on the master act on the slave: raw, so no echo or line editing ever
    // touches the module's bytes, even before the serial link has set its own mode.
    termios settings{};
    if (tcgetattr(master.Get(), &settings) == -1)
        Fail("tcgetattr");
    cfmakeraw(&settings);
    if (tcsetattr(master.Get(), TCSANOW, &settings) == -1)
        Fail("tcsetattr");
    return master;
}

std::filesystem::path SlaveName(int master)
{
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0)
        Fail("ptsname_r");
    return name;
}

bool IsPtsLink(const std::filesystem::path& path)
{
    std::error_code error;
    const auto target = std::filesystem::read_symlink(path, error);
    return !error && target.string().starts_with("/dev/pts/");
}

// Publishes the slave; a stale link into /dev/pts/ is replaced, anything else is someone's.
void CreateLink(const std::filesystem::path& link, const std::filesystem::path& slave)
{
    std::filesystem::create_directories(link.parent_path());
    std::error_code error;
    const auto status = std::filesystem::symlink_status(link, error);
    if (std::filesystem::exists(status)) {
        if (!std::filesystem::is_symlink(status) || !IsPtsLink(link))
            throw std::runtime_error("module simulator: " + link.string() + " is taken");
        std::filesystem::remove(link);
    }
    std::filesystem::create_symlink(slave, link);
}

}  // namespace

PtyLink::PtyLink(const std::filesystem::path& dosDevices, int com)
{
    UniqueFd master = OpenMaster();
    UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.IsOpen())
        Fail("eventfd");
    auto slave = SlaveName(master.Get());
    auto link = dosDevices / com::Name(com);
    CreateLink(link, slave);
    master_ = std::move(master);
    wake_ = std::move(wake);
    slavePath_ = std::move(slave);
    linkPath_ = std::move(link);
}

PtyLink::~PtyLink()
{
    std::error_code error;
    if (std::filesystem::read_symlink(linkPath_, error) == slavePath_)
        std::filesystem::remove(linkPath_, error);
}

PtyLink::Ready PtyLink::Wait(bool wantRead, bool wantWrite, bool watchMaster, std::int64_t timeoutNs)
{
    constexpr std::int64_t kNsPerSecond = 1'000'000'000;
    const timespec timeout{static_cast<time_t>(timeoutNs / kNsPerSecond), static_cast<long>(timeoutNs % kNsPerSecond)};
    pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {master_.Get(), 0, 0}};
    if (wantRead)
        fds[1].events |= POLLIN;
    if (wantWrite)
        fds[1].events |= POLLOUT;
    // POLLHUP is level-triggered while no one holds the slave, so the caller leaves the master
    // out then and comes back after a short time-out.
    const nfds_t count = watchMaster ? 2 : 1;
    if (RetryOnEintr([&] { return ppoll(fds, count, timeoutNs < 0 ? nullptr : &timeout, nullptr); }) == -1)
        Fail("ppoll");
    Ready ready;
    if (fds[0].revents & POLLIN) {
        std::uint64_t value = 0;
        ready.wake = read(wake_.Get(), &value, sizeof value) == sizeof value;
    }
    if (watchMaster) {
        ready.readable = (fds[1].revents & POLLIN) != 0;
        ready.writable = (fds[1].revents & POLLOUT) != 0;
        ready.hungUp = (fds[1].revents & POLLHUP) != 0;
    }
    return ready;
}

void PtyLink::Wake()
{
    const std::uint64_t one = 1;
    // Only fails when the counter is full, and then the thread is woken anyway.
    [[maybe_unused]] auto written = write(wake_.Get(), &one, sizeof one);
}

std::size_t PtyLink::Waiting() const
{
    int count = 0;
    // Fails only on a closed descriptor, which the link never has.
    return ioctl(master_.Get(), FIONREAD, &count) == 0 && count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::size_t PtyLink::Read(std::span<std::uint8_t> buffer)
{
    const auto count = RetryOnEintr([&] { return read(master_.Get(), buffer.data(), buffer.size()); });
    // EAGAIN: nothing yet; EIO: the slave was closed. Both mean nothing to read now.
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

std::size_t PtyLink::Write(std::span<const std::uint8_t> bytes)
{
    const auto count = RetryOnEintr([&] { return write(master_.Get(), bytes.data(), bytes.size()); });
    return count > 0 ? static_cast<std::size_t>(count) : 0;
}

}  // namespace modulesim
