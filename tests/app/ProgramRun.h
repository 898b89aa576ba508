#pragma once

// Runs the real ardevochanloom executable in a prefix of its own, and talks to its virtual ports
// the way an application does: open, read and write on dosdevices/COMn.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/ListProcesses.h"
#include "tests/support/SettingsKey.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

extern char** environ;

namespace apptest {

// What the program finds in system.reg at its start.
struct ProgramSettings {
    int debug = 2;
    int modemSpeed = 5;                        // index: 5 is 115200, 7 is 460800
    std::array<int, 4> virtualPorts{6, 0, 0, 0};  // COM7 on port 1; 0 is "not used" on ports 2 to 4
    bool python = false;
    std::map<std::string, std::string> stored;  // texts stored as they stand, in place of the above
};

inline void WriteSettings(const std::filesystem::path& prefix, const ProgramSettings& settings)
{
    std::vector<support::Setting> values = {
        {"Debug", std::to_string(settings.debug)},
        {"Modem Port", "COM3"},
        {"Modem Speed", std::to_string(settings.modemSpeed)},
    };
    for (std::size_t k = 0; k < settings.virtualPorts.size(); ++k)
        values.emplace_back("Virtual Port " + std::to_string(k + 1), std::to_string(settings.virtualPorts[k]));
    values.emplace_back("Python", settings.python ? "1" : "0");
    for (auto& [name, value] : values) {
        const auto stored = settings.stored.find(name);
        if (stored != settings.stored.end())
            value = stored->second;
    }
    std::ofstream(prefix / "system.reg", std::ios::binary | std::ios::trunc) << support::SettingsHive(values);
}

// Copies of the program running on this machine now; any copy keeps a new one from starting.
inline int RunningCopies()
{
    std::vector<ProcessEntry> entries = ListProcesses();
    return CountProgramCopies(entries.data(), static_cast<std::uint32_t>(entries.size()));
}

// One run of the program; killed when dropped. Its standard error goes to a file of its own.
class Program {
public:
    Program(std::filesystem::path exe, std::filesystem::path prefix)
        : exe_(std::move(exe)), prefix_(std::move(prefix)), errors_(errorsDir_.Path() / "stderr")
    {
    }
    ~Program() { Kill(); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Starts the executable offscreen with ARDEVO_PREFIX set; false when it could not be spawned.
    bool Start()
    {
        std::vector<std::string> variables;
        std::string tsanOptions = "TSAN_OPTIONS=";
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string text = *variable;
            if (text.rfind("TSAN_OPTIONS=", 0) == 0)
                tsanOptions = text + " ";
            else if (text.rfind("ARDEVO_PREFIX=", 0) != 0 && text.rfind("QT_QPA_PLATFORM=", 0) != 0 &&
                     text.rfind("XDG_RUNTIME_DIR=", 0) != 0)
                variables.push_back(text);
        }
        // Qt paints on its own thread pool, synchronised inside the uninstrumented Qt libraries.
        variables.push_back(tsanOptions + "ignore_noninstrumented_modules=1");
        // As in a desktop session, so that the class library has no complaint of its own.
        variables.push_back("XDG_RUNTIME_DIR=" + runtimeDir_.Path().string());
        variables.push_back("ARDEVO_PREFIX=" + prefix_.string());
        variables.push_back("QT_QPA_PLATFORM=offscreen");
        std::vector<char*> envp;
        for (std::string& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(exe_.c_str()), nullptr};
        if (fileSizeLimit_ != 0)
            return StartLimited(argv, envp.data());
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                           0600);
        const int spawned = ::posix_spawn(&pid_, exe_.c_str(), &actions, nullptr, argv, envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        return spawned == 0;
    }

    // The next start runs the program under a limit on the size of the files it writes, as
    // `ulimit -f` sets one.
    void LimitFileSize(rlim_t bytes) { fileSizeLimit_ = bytes; }

    // The lines that the program wrote to standard error in its own name so far, each ended by
    // a line feed; what the class library or a sanitizer writes there is left out.
    std::string Errors() const
    {
        const std::string ownPrefix = exe_.filename().string() + ": ";
        std::istringstream all(support::ReadFile(errors_));
        std::string own;
        for (std::string line; std::getline(all, line);) {
            if (line.rfind(ownPrefix, 0) == 0)
                own += line + "\n";
        }
        return own;
    }

    // Everything written to standard error so far, whoever wrote it.
    std::string StandardError() const { return support::ReadFile(errors_); }

    // Sends the signal; false when the program no longer runs.
    bool Signal(int signal) { return Running() && ::kill(pid_, signal) == 0; }

    // True while the process runs; a sanitizer report ends it, so this also says none came.
    bool Running()
    {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == 0)
            return true;
        exitStatus_ = status;
        pid_ = 0;
        return false;
    }

    // The exit code once the process has ended by itself within timeoutMs, else -1.
    int WaitExit(int timeoutMs)
    {
        if (!support::WaitUntil([this] { return !Running(); }, timeoutMs))
            return -1;
        return WIFEXITED(exitStatus_) ? WEXITSTATUS(exitStatus_) : -1;
    }

    void Kill()
    {
        if (!Running())
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    // As posix_spawn does, with the limit set in the child before it runs the program. Only calls
    // that are safe after a fork in a process with threads come between the fork and the exec.
    bool StartLimited(char** argv, char** envp)
    {
        const int errors = ::open(errors_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (errors == -1)
            return false;
        const rlimit limit{fileSizeLimit_, fileSizeLimit_};
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::dup2(errors, STDERR_FILENO) == -1 || ::setrlimit(RLIMIT_FSIZE, &limit) == -1)
                ::_exit(127);
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        ::close(errors);
        return pid_ > 0;
    }

    std::filesystem::path exe_;
    std::filesystem::path prefix_;
    support::TempDir errorsDir_;
    support::TempDir runtimeDir_;
    std::filesystem::path errors_;
    pid_t pid_ = 0;
    int exitStatus_ = 0;
    rlim_t fileSizeLimit_ = 0;  // none
};

// An application on a virtual port.
class Client {
public:
    explicit Client(const std::filesystem::path& port)
    {
        fd_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ != -1) {
            termios tio{};
            ::tcgetattr(fd_, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(fd_, TCSANOW, &tio);
        }
    }
    ~Client() { Close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool IsOpen() const { return fd_ != -1; }
    int Fd() const { return fd_; }

    void Close()
    {
        if (fd_ != -1)
            ::close(fd_);
        fd_ = -1;
    }

    // Writes everything, waiting while the terminal is full; false after timeoutMs.
    bool Write(const std::string& bytes, int timeoutMs = 5000)
    {
        std::size_t done = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            pollfd ready{fd_, POLLOUT, 0};
            ::poll(&ready, 1, 10);
        }
        return true;
    }

    // Reads what comes within waitMs into received.
    void ReadFor(int waitMs)
    {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, waitMs) <= 0)
            return;
        char buffer[65536];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, static_cast<std::size_t>(n));
    }

    // Reads until received holds text; false after timeoutMs.
    bool ReadUntil(const std::string& text, int timeoutMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (received.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            ReadFor(10);
        }
        return true;
    }

    std::string received;

private:
    int fd_ = -1;
};

// Whether a program holds the tty open for its own use (the serial link locks what it opens).
inline bool HeldByAProgram(const std::filesystem::path& tty)
{
    const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return errno == EBUSY;
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == -1;
    ::close(fd);
    return locked;
}

}  // namespace apptest
