#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <thread>

#include <QObject>

#include "mux/Log.h"
#include "platform/Mutex.h"

// The debug log file: every line escaped, cut, ended with CR LF and appended to the file, which is
// opened and closed again for each line. Main thread only.
class TLogWriter {
public:
    static constexpr std::size_t kLineLimit = 65534;  // bytes of a line before its CR LF

    // file: the log file; deleted here, so that it holds the lines of this run only.
    explicit TLogWriter(std::filesystem::path file);

    // Escapes and appends one line; the line is dropped when the file cannot be opened or is
    // refused (anything but the user's own regular file in its place, FileStream.h), and what a
    // full disk or a file-size limit does not take is lost.
    void WriteLogMessage(std::unique_ptr<std::uint8_t[]> buffer, std::size_t count);

private:
    // Appends one byte; false once the line is full.
    bool Append(std::uint8_t byte) REQUIRES(LogLock);

    const std::filesystem::path LogFile;  // appended to under LogLock
    Mutex LogLock;
    std::uint8_t LogLine[kLineLimit + 2] GUARDED_BY(LogLock);
    char LogHex[16] GUARDED_BY(LogLock);
    std::int32_t LogLength GUARDED_BY(LogLock) = 0;
};

// The receiver of every log source's lines and the keeper of the debug level. It lives as long as
// the process, so a thread may log at any moment; lines arriving while no writer is attached are
// dropped.
//
// A line logged on the main thread is written at once. A line of any other thread is queued,
// written by a call posted to the main thread, and its thread waits until it is written, so that
// no thread gets ahead of the file and the queue holds at most one line a thread. While the main
// thread waits for other threads (MainThreadWaits), a line of theirs does not wait for it: its
// own thread writes it. One queue keeps each thread's lines in order.
class LogHandOver : public QObject, public LogTarget {
    Q_OBJECT

public:
    // The instance the program's log sources use; first asked for on the main thread, where its
    // posted writes run.
    static LogHandOver& Instance();

    // Main thread, which from then on writes the lines. writer: where lines go; level: the debug
    // level to read.
    void Attach(TLogWriter* writer, const std::atomic<int>* level);
    // Main thread: writes what is queued, then drops every further line.
    void Detach();

    int DebugLevel() const override;
    void HandOver(std::unique_ptr<std::uint8_t[]> line, std::size_t length) override;
    // Main thread.
    void MainThreadWaits(bool waiting) override;

    // The lines queued and not yet written: at most one for each thread that logs.
    std::size_t QueuedLines() const;

private slots:
    // Main thread: writes the queued lines in their order and lets their threads go on. Posted
    // by name, so that nothing the posting thread built is read here outside queueMutex_.
    void Drain();

private:
    struct QueuedLine {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t length;
    };

    bool OnMainThread() const { return std::this_thread::get_id() == mainThread_.load(); }
    // Another thread's line: queued for the main thread, which it waits for.
    void QueueAndWait(QueuedLine line) REQUIRES(queueMutex_);
    // Main thread: writes the lines, unless no writer is attached.
    void WriteLines(std::deque<QueuedLine>& lines);

    std::atomic<const std::atomic<int>*> level_{nullptr};
    std::atomic<std::thread::id> mainThread_{};
    mutable Mutex queueMutex_;
    CondVar taken_;  // more queued lines have been written or dropped
    std::deque<QueuedLine> queue_ GUARDED_BY(queueMutex_);
    std::uint64_t queuedLines_ GUARDED_BY(queueMutex_) = 0;  // every line queued so far
    std::uint64_t takenLines_ GUARDED_BY(queueMutex_) = 0;   // of those, written or dropped
    int mainThreadWaits_ GUARDED_BY(queueMutex_) = 0;
    bool drainPosted_ GUARDED_BY(queueMutex_) = false;
    // Written on the main thread under queueMutex_; read there without it, by other threads under it.
    TLogWriter* writer_ = nullptr;
};
