#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// Where log lines go: stands for the main window as the receiver of its log message, and for the
// setup dialog's debug level. Both calls may come from any thread.
class LogTarget {
public:
    virtual ~LogTarget() = default;

    // The debug level in force now: 0 nothing, 1 texts and counts, any other value data bytes too.
    virtual int DebugLevel() const = 0;

    // Takes one composed line (no NUL, no line end) and owns it from here on. May make the caller
    // wait for the main thread until the line is written, so that lines cannot pile up: a thread
    // that holds a lock the main thread may wait for hands its lines over through a LogHold.
    virtual void HandOver(std::unique_ptr<std::uint8_t[]> line, std::size_t length) = 0;

    // The main thread begins (true) or ends (false) a wait for threads that may log; meanwhile no
    // line waits for the main thread. Calls nest. A target that never makes a caller wait
    // ignores them.
    virtual void MainThreadWaits(bool /*waiting*/) {}
};

// A named debug log source. Keeps no state but its name and target; safe from any thread.
class TLog {
public:
    static constexpr std::size_t kNameCapacity = 64;

    TLog(std::string_view name, LogTarget* form);

    void Write(const char* text, const std::uint8_t* data = nullptr, int count = 0) const;

private:
    char Name[kNameCapacity];
    LogTarget* const Form;
};

// Around a lock that the main thread may wait for: the lines that this thread makes from the
// hold's start to its end are kept aside and handed over at its end, after the lock is let go,
// so that the thread never waits for the main thread while it holds the lock. Holds nest; the
// outermost hands over. A line that would take the lines kept beyond kKeptBytes is dropped.
class LogHold {
public:
    static constexpr std::size_t kKeptBytes = 256 * 1024;

    LogHold();
    ~LogHold();
    LogHold(const LogHold&) = delete;
    LogHold& operator=(const LogHold&) = delete;

    // Whether this thread is within a hold.
    static bool Held();
    // Keeps a line of this thread, within a hold, for the target.
    static void Keep(LogTarget* target, std::unique_ptr<std::uint8_t[]> line, std::size_t length);
};

// The main thread's wait for threads that may log, from construction to destruction (see
// LogTarget::MainThreadWaits): without it such a thread may wait for its line while the main
// thread waits for that thread.
class MainThreadWait {
public:
    explicit MainThreadWait(LogTarget* target);
    ~MainThreadWait();
    MainThreadWait(const MainThreadWait&) = delete;
    MainThreadWait& operator=(const MainThreadWait&) = delete;

private:
    LogTarget* const target_;
};
