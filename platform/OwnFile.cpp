#include "platform/OwnFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SysError.h"

namespace own_file {
namespace {

constexpr mode_t kOwnerOnly = 0600;
constexpr int kOpenFlags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
// A name that changes between the look and the open is looked at again, a few times at most.
constexpr int kMostLooks = 8;

struct FileKind {
    mode_t type;  // as in st_mode & S_IFMT
    const char* name;
};

constexpr FileKind kOtherKinds[] = {
    {S_IFLNK, "a symbolic link"},     {S_IFDIR, "a directory"},        {S_IFIFO, "a named pipe"},
    {S_IFSOCK, "a socket"},           {S_IFCHR, "a character device"}, {S_IFBLK, "a block device"},
};

std::string KindOf(mode_t mode)
{
    for (const FileKind& kind : kOtherKinds) {
        if ((mode & S_IFMT) == kind.type)
            return kind.name;
    }
    return "no regular file";
}

// Why what the status describes is not the user's own file; empty when it is.
std::string WhyNotOwn(const struct stat& info)
{
    if (!S_ISREG(info.st_mode))
        return "it is " + KindOf(info.st_mode);
    if (info.st_uid != ::geteuid())
        return "another user (uid " + std::to_string(info.st_uid) + ") owns it";
    if (info.st_nlink != 1)
        return "it has " + std::to_string(info.st_nlink) + " links (a hard link)";
    return {};
}

Opened Refused(Outcome outcome, std::string refusal)
{
    Opened refused;
    refused.outcome = outcome;
    refused.refusal = std::move(refusal);
    return refused;
}

Opened NotOwn(const std::filesystem::path& path, const std::string& why)
{
    return Refused(Outcome::kNotOwn, path.string() + " is not a regular file of yours: " + why);
}

Opened Failed(const SysError& error)
{
    return Refused(Outcome::kFailed, error.Message());
}

// The file opened at the name, checked as it is now; its non-blocking mode, which kept the open
// from waiting, is of no use for a regular file and is cleared.
Opened Checked(const std::filesystem::path& path, UniqueFd fd, Outcome outcome)
{
    struct stat info {};
    if (::fstat(fd.Get(), &info) == -1)
        return Failed(LastSysError("fstat", path));
    if (const std::string why = WhyNotOwn(info); !why.empty())
        return NotOwn(path, why);
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
        return Failed(LastSysError("fcntl", path));
    Opened opened;
    opened.outcome = outcome;
    opened.fd = std::move(fd);
    return opened;
}

}  // namespace

Opened Open(const std::filesystem::path& path, int access, IfMissing missing)
{
    for (int look = 0; look < kMostLooks; ++look) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            if (const std::string why = WhyNotOwn(info); !why.empty())
                return NotOwn(path, why);
            UniqueFd fd(RetryOnEintr([&] { return ::open(path.c_str(), access | kOpenFlags); }));
            if (fd.IsOpen())
                return Checked(path, std::move(fd), Outcome::kOpened);
            // Gone, or something else in its place meanwhile: looked at again.
            if (errno != ENOENT && errno != ELOOP && errno != EISDIR && errno != ENXIO)
                return Failed(LastSysError("open", path));
            continue;
        }
        if (errno != ENOENT)
            return Failed(LastSysError("lstat", path));
        if (missing == IfMissing::kFail)
            return Refused(Outcome::kMissing, LastSysError("open", path).Message());
        UniqueFd fd(
            RetryOnEintr([&] { return ::open(path.c_str(), access | O_CREAT | O_EXCL | kOpenFlags, kOwnerOnly); }));
        if (fd.IsOpen())
            return Checked(path, std::move(fd), Outcome::kCreated);
        if (errno != EEXIST)
            return Failed(LastSysError("open", path));
    }
    return NotOwn(path, "it changes while it is opened");
}

bool RemoveHeld(const std::filesystem::path& path, int fd)
{
    struct stat named {};
    struct stat held {};
    if (::lstat(path.c_str(), &named) == -1)
        return errno == ENOENT;
    if (::fstat(fd, &held) == -1)
        return false;
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return true;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace own_file
