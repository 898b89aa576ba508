/*
 * Keeps the hive file in the prefix and lists the COM links of dosdevices/ as registry values.
 * Load reads the file whole through the own-file rule and hands the text to ParseHive. Update
 * takes an exclusive flock on a separate lock file, loads afresh, lets the caller edit and hands
 * the result to Store. Store writes FormatHive's text to a temporary file and renames it over the
 * hive. Failures raise ERegistryException.
 */
#include "platform/HiveFile.h"

#include "platform/ComName.h"
#include "platform/OwnFile.h"
#include "platform/Prefix.h"
#include "platform/Registry.h"
#include "platform/SysError.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>

namespace hive {
namespace {

const std::string kHiveName = "system.reg";
const std::string kLockName = "system.reg.lock";
constexpr std::size_t kReadChunk = 4096;

std::filesystem::path HivePath()
{
    return prefix::Root() / kHiveName;
}

// Goes on after short writes; false on the first error.
bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = RetryOnEintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
        if (written == -1)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// The new file goes to a temporary name beside the hive and replaces it whole.
bool Store(const Hive& hive)
{
    const std::filesystem::path root = prefix::Root();
    // mkostemp fills in the X's and creates the file beside the hive, so that the rename below
    // stays on one file system.
    std::string temporary = (root / (kHiveName + ".XXXXXX")).string();
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.IsOpen())
        return false;
    // Each step runs only after the one before succeeded. The data reaches the disk before the
    // rename, so the hive's name never points at a partly written file, and close is checked as it
    // can report a failed write.
    const bool stored = WriteAll(file.Get(), FormatHive(hive)) && ::fsync(file.Get()) == 0 &&
                        ::close(file.Release()) == 0 && ::rename(temporary.c_str(), HivePath().c_str()) == 0;
    if (!stored) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is made durable; the new hive is in place even if this fails.
    UniqueFd directory(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.IsOpen())
        ::fsync(directory.Get());
    return true;
}

[[noreturn]] void Refuse(const std::string& failure, const std::string& reason)
{
    throw ERegistryException(failure + ": " + reason);
}

// The lock file, taken by the rule of the files kept in the prefix, so that nothing outside the
// prefix is created or locked for it and nothing put in its place is waited on.
UniqueFd TakeLock(const std::string& failure)
{
    const std::filesystem::path path = prefix::Root() / kLockName;
    own_file::Opened lock = own_file::Open(path, O_RDWR, own_file::IfMissing::kCreate);
    if (!lock.fd.IsOpen())
        Refuse(failure, lock.refusal);
    // Waits for any other holder; the lock lasts while the returned descriptor stays open.
    if (RetryOnEintr([&] { return ::flock(lock.fd.Get(), LOCK_EX); }) == -1)
        Refuse(failure, LastSysError("flock", path).Message());
    return std::move(lock.fd);
}

// The whole file, or nothing when a read fails part way, which would pass for a shorter hive.
std::optional<std::string> ReadAll(int fd)
{
    std::string text;
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t got = RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (got == -1)
            return std::nullopt;
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

Hive Load()
{
    const std::filesystem::path path = HivePath();
    const own_file::Opened file = own_file::Open(path, O_RDONLY, own_file::IfMissing::kFail);
    if (file.outcome == own_file::Outcome::kMissing)
        return {};
    const std::string cannotRead = "Cannot read " + path.string();
    if (file.outcome == own_file::Outcome::kNotOwn)
        throw ERegistryException(cannotRead + ": " + file.refusal);
    if (!file.fd.IsOpen())
        throw ERegistryException(cannotRead);
    const std::optional<std::string> text = ReadAll(file.fd.Get());
    if (!text)
        throw ERegistryException(cannotRead);
    std::istringstream in(*text);
    return ParseHive(in, path.string());
}

bool Writable()
{
    const std::filesystem::path root = prefix::Root();
    const std::filesystem::path hive = HivePath();
    // An existing hive must be writable as well as the prefix; a hive not yet created needs only
    // the prefix.
    return ::access(root.c_str(), W_OK) == 0 && (::access(hive.c_str(), F_OK) != 0 || ::access(hive.c_str(), W_OK) == 0);
}

void Update(const std::function<bool(Hive&)>& change, const std::string& failure)
{
    if (!Writable())
        throw ERegistryException(failure);
    // Taken before the read, so an update that waits here sees what the one before it stored;
    // released when this returns or throws.
    const UniqueFd lock = TakeLock(failure);
    Hive hive = Load();
    if (!change(hive) || !Store(hive))
        throw ERegistryException(failure);
}

bool HasDosDevices()
{
    std::error_code error;
    return std::filesystem::is_directory(prefix::DosDevices(), error);
}

std::vector<Value> SerialcommValues()
{
    const std::filesystem::path dir = prefix::DosDevices();
    std::error_code error;
    std::vector<std::filesystem::directory_entry> entries;
    // An error on opening or stepping ends the loop and is raised below, not thrown here.
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        entries.push_back(*it);
    if (error)
        throw ERegistryException("Cannot read " + dir.string());
    // Entries compare by path, so the values come in name order whatever order the directory
    // gives.
    std::sort(entries.begin(), entries.end());

    std::vector<Value> values;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        // Only links named as COM ports count; an entry whose kind cannot be read is passed over
        // too.
        if (!com::IsName(name) || !entry.is_symlink(error))
            continue;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (!error)
            values.push_back(Value{target.string(), kRegSz, name + '\0'});
    }
    return values;
}

}  // namespace hive
