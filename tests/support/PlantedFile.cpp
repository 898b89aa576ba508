/*
 * Plants one of six kinds of entry that is not a regular file of the user's own at a path. It
 * later checks that the entry and a private directory outside the prefix were left as they were,
 * and builds the refusal text that the programs must give. The constructor writes the file that
 * the symbolic and hard links point at. missing_ is never created, so if it appears, something
 * wrote through the dangling link. RowOf maps each Kind to its description and reason, and Plant
 * and Changes both switch over the same kinds.
 */
#include "tests/support/PlantedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "tests/support/Unprivileged.h"

namespace support {
namespace {

namespace fs = std::filesystem;

const std::string kOutsideText = "outside the prefix\n";
const std::string kOtherUsersText = "another user's\n";

struct Row {
    PlantedFile::Kind kind;
    std::string what;
    std::string why;  // as the refusal says it
};

const Row& RowOf(PlantedFile::Kind kind)
{
    using Kind = PlantedFile::Kind;
    // Found by a linear scan, and a Kind without a row reaches the logic_error below. The hard
    // link's reason counts two links: the planted name and existing_.
    static const Row rows[] = {
        {Kind::kLinkToOutside, "a link to a file outside", "it is a symbolic link"},
        {Kind::kLinkToMissing, "a link to a missing file outside", "it is a symbolic link"},
        {Kind::kDirectory, "a directory", "it is a directory"},
        {Kind::kNamedPipe, "a named pipe", "it is a named pipe"},
        {Kind::kHardLinkToOutside, "a hard link to a file outside", "it has 2 links (a hard link)"},
        {Kind::kOtherUsersFile, "another user's file", "another user (uid " + std::to_string(kNobody) + ") owns it"},
    };
    for (const Row& row : rows) {
        if (row.kind == kind)
            return row;
    }
    throw std::logic_error("no such kind");
}

}  // namespace

PlantedFile::PlantedFile() : existing_(outside_.Path() / "existing"), missing_(outside_.Path() / "missing")
{
    std::ofstream(existing_, std::ios::binary) << kOutsideText;
}

const std::vector<PlantedFile::Kind>& PlantedFile::Kinds()
{
    static const std::vector<Kind> kinds{Kind::kLinkToOutside, Kind::kLinkToMissing,     Kind::kDirectory,
                                         Kind::kNamedPipe,     Kind::kHardLinkToOutside, Kind::kOtherUsersFile};
    return kinds;
}

std::string PlantedFile::What(Kind kind)
{
    return RowOf(kind).what;
}

bool PlantedFile::Plant(Kind kind, const fs::path& at) const
{
    bool planted = false;
    switch (kind) {
    case Kind::kLinkToOutside:
        planted = ::symlink(existing_.c_str(), at.c_str()) == 0;
        break;
    case Kind::kLinkToMissing:
        planted = ::symlink(missing_.c_str(), at.c_str()) == 0;
        break;
    case Kind::kDirectory:
        planted = ::mkdir(at.c_str(), 0700) == 0;
        break;
    case Kind::kNamedPipe:
        planted = ::mkfifo(at.c_str(), 0600) == 0;
        break;
    case Kind::kHardLinkToOutside:
        planted = ::link(existing_.c_str(), at.c_str()) == 0;
        break;
    case Kind::kOtherUsersFile:
        // Only root can give a file to another user, so a run that is not root returns false
        // instead of throwing, and the caller can skip this kind.
        if (::geteuid() != 0)
            return false;
        std::ofstream(at, std::ios::binary) << kOtherUsersText;
        planted = ::chown(at.c_str(), kNobody, kNobody) == 0;
        break;
    }
    // strerror(errno) reports the system call that just failed.
    if (!planted)
        throw std::runtime_error("cannot plant " + What(kind) + " at " + at.string() + ": " + std::strerror(errno));
    return true;
}

std::string PlantedFile::Changes(Kind kind, const fs::path& at) const
{
    std::string changes;
    // The checks outside the prefix come first and add up, so one result can name several
    // differences.
    if (ReadFile(existing_) != kOutsideText)
        changes += "the file outside was written; ";
    std::error_code error;
    if (fs::exists(fs::symlink_status(missing_, error)))
        changes += "a file outside was created; ";
    struct stat info {};
    // lstat and not stat, so that a planted link is examined itself and not its target.
    if (::lstat(at.c_str(), &info) == -1)
        return changes + "what was planted is gone";
    struct stat outside {};
    ::stat(existing_.c_str(), &outside);
    bool stands = false;
    switch (kind) {
    case Kind::kLinkToOutside:
        stands = S_ISLNK(info.st_mode) && fs::read_symlink(at, error) == existing_;
        break;
    case Kind::kLinkToMissing:
        stands = S_ISLNK(info.st_mode) && fs::read_symlink(at, error) == missing_;
        break;
    case Kind::kDirectory:
        // A directory counts as standing only while it is empty, so anything written into it is a
        // change.
        stands = S_ISDIR(info.st_mode) && fs::is_empty(at, error);
        break;
    case Kind::kNamedPipe:
        stands = S_ISFIFO(info.st_mode);
        break;
    case Kind::kHardLinkToOutside:
        stands = info.st_ino == outside.st_ino && info.st_dev == outside.st_dev;
        break;
    case Kind::kOtherUsersFile:
        stands = S_ISREG(info.st_mode) && info.st_uid == kNobody && ReadFile(at) == kOtherUsersText;
        break;
    }
    return stands ? changes : changes + "what was planted was changed or replaced";
}

std::string PlantedFile::Refusal(Kind kind, const fs::path& at)
{
    return at.string() + " is not a regular file of yours: " + RowOf(kind).why;
}

}  // namespace support
