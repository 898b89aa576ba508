#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "platform/UniqueFd.h"

// Stands for the class library's file stream as the debug log uses it: the file opened for
// writing at its end, created with mode 0600 where missing. It is taken only by the rule of the
// files kept in the prefix (OwnFile.h): the log holds the data of the ports and stays in the
// user's own file, and opening whatever was put in its place never waits. Closed when dropped.
class TFileStream {
public:
    explicit TFileStream(const std::filesystem::path& file);

    // False when the file could not be opened or created, or was refused.
    bool IsOpen() const { return fd_.IsOpen(); }

    // Appends the bytes; what cannot be written (a full disk, a file-size limit) is lost without a
    // report.
    void Write(const std::uint8_t* data, std::size_t count);

private:
    UniqueFd fd_;
};

// Stands for DeleteFileA: removes the file's name (a link's, never what it leads to); a directory
// is never removed. False when nothing was removed.
bool DeleteFile(const std::filesystem::path& file);
