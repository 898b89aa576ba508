/*
 * Opens the debug log through the own-file rule for appending, and unlinks a file's name for
 * DeleteFile.
 */
#include "platform/FileStream.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/OwnFile.h"
#include "platform/SysError.h"

TFileStream::TFileStream(const std::filesystem::path& file)
    : fd_(own_file::Open(file, O_WRONLY | O_APPEND, own_file::IfMissing::kCreate).fd)
{
}

void TFileStream::Write(const std::uint8_t* data, std::size_t count)
{
    while (count > 0) {
        const ssize_t written = RetryOnEintr([&] { return ::write(fd_.Get(), data, count); });
        // An error, or a write that makes no progress, ends the loop and drops the rest; a stream
        // that never opened fails here too.
        if (written <= 0)
            return;
        data += written;
        count -= static_cast<std::size_t>(written);
    }
}

bool DeleteFile(const std::filesystem::path& file)
{
    return ::unlink(file.c_str()) == 0;
}
