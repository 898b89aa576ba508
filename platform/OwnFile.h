#pragma once

#include <filesystem>
#include <string>

#include "platform/UniqueFd.h"

// The one rule by which the programs open a file that they keep in the prefix (the hive, its lock
// file, the owner marks beside the virtual ports' links, the debug log): only the user's own
// regular file with no other name is taken, so that nothing put in its place is followed, waited
// on or written through, and nothing outside the prefix is created or written for it.
//
// - A symbolic link is never followed, and nothing is waited for: what is no regular file (a link,
//   a directory, a named pipe, a device) is refused from what stands at the name before the open,
//   and the open itself neither follows a link nor blocks nor takes a controlling terminal.
// - What was opened is checked again (fstat): a regular file owned by the user, with one link.
// - A missing file, where it is to be created, is made with mode 0600 and O_EXCL, so that nothing
//   that appears meanwhile is taken for the new file.
// - Anything else is refused with the reason and left as it is.
namespace own_file {

enum class Outcome {
    kOpened,   // the user's own file as it was
    kCreated,  // made by this open
    kMissing,  // no file, and none was to be made
    kNotOwn,   // something else stands at the name
    kFailed,   // a system call failed
};

struct Opened {
    Outcome outcome = Outcome::kMissing;
    UniqueFd fd;          // open, blocking and close-on-exec for kOpened and kCreated
    std::string refusal;  // for the others: the path and why, "<path> is not a regular file of yours: ..."
};

enum class IfMissing { kFail, kCreate };

// access: O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND where wanted.
Opened Open(const std::filesystem::path& path, int access, IfMissing missing);

// Removes path while it still names the file that fd holds; anything put in its place since is
// left. False with errno set when the unlink fails; a name already gone counts as removed.
bool RemoveHeld(const std::filesystem::path& path, int fd);

}  // namespace own_file
