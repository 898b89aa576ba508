#include "platform/qt/PortLink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <system_error>
#include <utility>

#include "platform/SysError.h"
#include "platform/qt/IFTVirtualSerialPort.h"

namespace {

constexpr char kPtsDirectory[] = "/dev/pts/";
constexpr char kMarkSuffix[] = ".owner";
constexpr mode_t kMarkMode = 0600;

[[noreturn]] void Fail(const std::string& message)
{
    throw EVirtualSerialPortError(message);
}

[[noreturn]] void FailSys(const SysError& error)
{
    Fail(error.Message());
}

[[noreturn]] void FailTaken(const std::filesystem::path& link, const std::string& why)
{
    Fail(link.string() + " is taken: " + why);
}

// dosdevices/COM7 -> dosdevices/.COM7.owner
std::filesystem::path MarkOf(const std::filesystem::path& link)
{
    std::string name = link.filename().string();
    name.insert(name.begin(), '.');  // not "." + name: g++ 12 at -O3 takes that for an overlapping copy
    return link.parent_path() / (name + kMarkSuffix);
}

void RemoveEntry(const std::filesystem::path& entry)
{
    if (::unlink(entry.c_str()) == -1 && errno != ENOENT)
        FailSys(LastSysError("unlink", entry));
}

// What the mark beside a link tells: no mark that counts, one its run holds, or one that names
// the link's terminal and that no run holds any more.
enum class Owner { kNone, kLive, kGone };

Owner OwnerOf(const std::filesystem::path& link, const std::string& terminal)
{
    const std::filesystem::path mark = MarkOf(link);
    const UniqueFd fd(RetryOnEintr([&] { return ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!fd.IsOpen())
        return Owner::kNone;
    if (RetryOnEintr([&] { return ::flock(fd.Get(), LOCK_SH | LOCK_NB); }) == -1)
        return errno == EWOULDBLOCK ? Owner::kLive : Owner::kNone;
    std::array<char, PATH_MAX + 1> named{};
    const ssize_t length = RetryOnEintr([&] { return ::read(fd.Get(), named.data(), named.size()); });
    const bool names = length > 0 && std::string(named.data(), static_cast<std::size_t>(length)) == terminal + '\n';
    return names ? Owner::kGone : Owner::kNone;
}

}  // namespace

void PortLink::Claim(const std::filesystem::path& link)
{
    struct stat info {};
    if (::lstat(link.c_str(), &info) == -1) {
        if (errno == ENOENT)
            return;
        FailSys(LastSysError("lstat", link));
    }
    std::error_code error;
    const std::string target = S_ISLNK(info.st_mode) ? std::filesystem::read_symlink(link, error).string() : "";
    if (target.rfind(kPtsDirectory, 0) != 0)
        FailTaken(link, "it is no virtual port");
    switch (OwnerOf(link, target)) {
    case Owner::kLive:
        FailTaken(link, "it leads to " + target + ", the port of a program that runs");
    case Owner::kNone:
        if (std::filesystem::exists(target, error) || error)
            FailTaken(link, "it leads to " + target + ", a terminal in use");
        break;
    case Owner::kGone:
        break;
    }
    RemoveEntry(link);
    RemoveEntry(MarkOf(link));
}

PortLink::PortLink(std::filesystem::path link, std::string terminal)
    : link_(std::move(link)), terminal_(std::move(terminal))
{
    const std::filesystem::path mark = MarkOf(link_);
    UniqueFd fd(RetryOnEintr(
        [&] { return ::open(mark.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kMarkMode); }));
    if (!fd.IsOpen())
        FailSys(LastSysError("open", mark));
    if (RetryOnEintr([&] { return ::flock(fd.Get(), LOCK_EX | LOCK_NB); }) == -1) {
        if (errno == EWOULDBLOCK)
            FailTaken(link_, "a program that runs holds " + mark.string());
        FailSys(LastSysError("flock", mark));
    }
    const std::string named = terminal_ + '\n';
    const auto written = [&] { return ::write(fd.Get(), named.data(), named.size()); };
    if (::ftruncate(fd.Get(), 0) == -1 || RetryOnEintr(written) != static_cast<ssize_t>(named.size())) {
        const SysError failure = LastSysError("write", mark);
        RemoveEntry(mark);
        FailSys(failure);
    }
    if (::symlink(terminal_.c_str(), link_.c_str()) == -1) {
        const SysError failure = LastSysError("symlink", link_);
        RemoveEntry(mark);
        if (failure.error == EEXIST)
            FailTaken(link_, "it appeared meanwhile");
        FailSys(failure);
    }
    mark_ = std::move(fd);
}

PortLink::~PortLink()
{
    try {
        Withdraw();
    } catch (const EVirtualSerialPortError&) {
        // The lock is given up: what is left is a stale link.
    }
}

void PortLink::Withdraw()
{
    if (!mark_.IsOpen())
        return;
    const UniqueFd held = std::move(mark_);
    std::error_code error;
    if (std::filesystem::read_symlink(link_, error) == terminal_)
        RemoveEntry(link_);
    RemoveEntry(MarkOf(link_));
}
