#include "platform/qt/PortLink.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <system_error>
#include <utility>

#include "platform/OwnFile.h"
#include "platform/SysError.h"
#include "platform/qt/IFTVirtualSerialPort.h"

namespace {

constexpr char kPtsDirectory[] = "/dev/pts/";
constexpr char kMarkSuffix[] = ".owner";

[[noreturn]] void FailTaken(const std::filesystem::path& link, const std::string& why)
{
    throw EVirtualSerialPortError(link.string() + " is taken: " + why);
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
        throw EVirtualSerialPortError(LastSysError("unlink", entry));
}

// What the mark beside a link tells: no mark, one its run holds, or one that names the link's
// terminal and that no run holds any more. Anything at the mark's name that the rule of the files
// kept in the prefix refuses is no mark of this program's, and takes the name.
enum class Owner { kNone, kLive, kGone };

struct Found {
    Owner owner;
    UniqueFd mark;  // the mark as it was looked at, where there is one
};

Found OwnerOf(const std::filesystem::path& link, const std::string& terminal)
{
    const std::filesystem::path mark = MarkOf(link);
    own_file::Opened opened = own_file::Open(mark, O_RDONLY, own_file::IfMissing::kFail);
    if (opened.outcome == own_file::Outcome::kNotOwn)
        FailTaken(link, opened.refusal);
    Found found{Owner::kNone, std::move(opened.fd)};
    if (!found.mark.IsOpen())
        return found;
    const int fd = found.mark.Get();
    if (RetryOnEintr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) == -1) {
        found.owner = errno == EWOULDBLOCK ? Owner::kLive : Owner::kNone;
        return found;
    }
    std::array<char, PATH_MAX + 1> named{};
    const ssize_t length = RetryOnEintr([&] { return ::read(fd, named.data(), named.size()); });
    if (length > 0 && std::string(named.data(), static_cast<std::size_t>(length)) == terminal + '\n')
        found.owner = Owner::kGone;
    return found;
}

// The mark this run made or took: withdrawn unless something else stands at its name by now.
void RemoveMark(const std::filesystem::path& mark, int held)
{
    if (!own_file::RemoveHeld(mark, held))
        throw EVirtualSerialPortError(LastSysError("unlink", mark));
}

}  // namespace

void PortLink::Claim(const std::filesystem::path& link)
{
    struct stat info {};
    if (::lstat(link.c_str(), &info) == -1) {
        if (errno == ENOENT)
            return;
        throw EVirtualSerialPortError(LastSysError("lstat", link));
    }
    std::error_code error;
    const std::string target = S_ISLNK(info.st_mode) ? std::filesystem::read_symlink(link, error).string() : "";
    if (target.rfind(kPtsDirectory, 0) != 0)
        FailTaken(link, "it is no virtual port");
    const Found found = OwnerOf(link, target);
    switch (found.owner) {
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
    if (found.mark.IsOpen())
        RemoveMark(MarkOf(link), found.mark.Get());
}

PortLink::PortLink(std::filesystem::path link, std::string terminal)
    : link_(std::move(link)), terminal_(std::move(terminal))
{
    const std::filesystem::path mark = MarkOf(link_);
    own_file::Opened opened = own_file::Open(mark, O_RDWR, own_file::IfMissing::kCreate);
    if (opened.outcome == own_file::Outcome::kNotOwn)
        FailTaken(link_, opened.refusal);
    if (!opened.fd.IsOpen())
        throw EVirtualSerialPortError(opened.refusal);
    UniqueFd fd = std::move(opened.fd);
    if (RetryOnEintr([&] { return ::flock(fd.Get(), LOCK_EX | LOCK_NB); }) == -1) {
        if (errno == EWOULDBLOCK)
            FailTaken(link_, "a program that runs holds " + mark.string());
        throw EVirtualSerialPortError(LastSysError("flock", mark));
    }
    const std::string named = terminal_ + '\n';
    const auto written = [&] { return ::write(fd.Get(), named.data(), named.size()); };
    if (::ftruncate(fd.Get(), 0) == -1 || RetryOnEintr(written) != static_cast<ssize_t>(named.size())) {
        const SysError failure = LastSysError("write", mark);
        RemoveMark(mark, fd.Get());
        throw EVirtualSerialPortError(failure);
    }
    if (::symlink(terminal_.c_str(), link_.c_str()) == -1) {
        const SysError failure = LastSysError("symlink", link_);
        RemoveMark(mark, fd.Get());
        if (failure.error == EEXIST)
            FailTaken(link_, "it appeared meanwhile");
        throw EVirtualSerialPortError(failure);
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
    RemoveMark(MarkOf(link_), held.Get());
}
