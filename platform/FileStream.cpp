#include "platform/FileStream.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/SysError.h"

namespace {

constexpr mode_t kOwnerOnly = 0600;

}  // namespace

TFileStream::TFileStream(const std::filesystem::path& file)
    : fd_(RetryOnEintr([&] {
          return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
      }))
{
}

void TFileStream::Write(const std::uint8_t* data, std::size_t count)
{
    while (count > 0) {
        const ssize_t written = RetryOnEintr([&] { return ::write(fd_.Get(), data, count); });
        if (written <= 0)
            return;
        data += written;
        count -= static_cast<std::size_t>(written);
    }
}
