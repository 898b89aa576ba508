/*
 * Turns log lines into text and hands them between threads. TLogWriter escapes each line, cuts it
 * at kLineLimit, adds CR LF and appends it to the file under its lock. LogHandOver writes lines
 * logged on the main thread at once. Other threads put their lines in a queue, post one Drain to
 * the main thread and wait until the count of taken lines reaches their ticket. MainThreadWaits
 * and Detach also empty the queue and release waiting threads, so no thread stays blocked when the
 * main thread cannot run Drain.
 */
#include "app/LogWriter.h"

#include <QMetaObject>

#include <cstdio>
#include <utility>

#include "platform/FileStream.h"

namespace {

// Bytes from 0x20 to 0x7D are written as they are; every other byte becomes "<XX>" in upper-case
// hex, so 0x0A is written as "<0A>".
constexpr std::uint8_t kFirstPlain = 0x20;
constexpr std::uint8_t kLastPlain = 0x7D;

}  // namespace

TLogWriter::TLogWriter(std::filesystem::path file) : LogFile(std::move(file))
{
    DeleteFile(LogFile);
}

bool TLogWriter::Append(std::uint8_t byte)
{
    LogLine[LogLength++] = byte;
    // The byte is stored before the check, so LogLength stops at kLineLimit at most. That leaves
    // exactly the two extra slots of LogLine for CR LF.
    return static_cast<std::size_t>(LogLength) < kLineLimit;
}

void TLogWriter::WriteLogMessage(std::unique_ptr<std::uint8_t[]> buffer, std::size_t count)
{
    MutexLock lock(LogLock);
    LogLength = 0;
    // The cut can fall inside an escape: every appended byte counts.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = buffer[i];
        bool room;
        // An escape needs four bytes; the && chain stops at the first refused byte, so a cut can
        // leave "<0" at the end of a line.
        if (byte >= kFirstPlain && byte <= kLastPlain) {
            room = Append(byte);
        } else {
            std::snprintf(LogHex, sizeof LogHex, "%02X", byte);
            room = Append('<') && Append(static_cast<std::uint8_t>(LogHex[0])) &&
                   Append(static_cast<std::uint8_t>(LogHex[1])) && Append('>');
        }
        if (!room)
            break;
    }
    buffer.reset();
    LogLine[LogLength++] = '\r';
    LogLine[LogLength++] = '\n';

    // The file is opened for each line; a line that cannot be written is dropped quietly.
    TFileStream LogStream(LogFile);
    if (!LogStream.IsOpen())
        return;
    LogStream.Write(LogLine, static_cast<std::size_t>(LogLength));
}

LogHandOver& LogHandOver::Instance()
{
    // Never destroyed: threads may log until the process ends.
    static LogHandOver* const instance = new LogHandOver;
    return *instance;
}

void LogHandOver::Attach(TLogWriter* writer, const std::atomic<int>* level)
{
    // Lines from this thread are written directly from now on; every other thread queues its
    // lines.
    mainThread_.store(std::this_thread::get_id());
    {
        MutexLock lock(queueMutex_);
        writer_ = writer;
    }
    level_.store(level);
}

void LogHandOver::Detach()
{
    // Lines already queued are written while the writer is still attached.
    Drain();
    level_.store(nullptr);
    {
        MutexLock lock(queueMutex_);
        writer_ = nullptr;
        // Lines dropped here still count as taken, so threads waiting on their tickets wake and
        // return.
        takenLines_ += queue_.size();
        queue_.clear();
    }
    taken_.NotifyAll();
}

int LogHandOver::DebugLevel() const
{
    const std::atomic<int>* level = level_.load();
    // Reads 0 while no level is attached.
    return level != nullptr ? level->load() : 0;
}

void LogHandOver::HandOver(std::unique_ptr<std::uint8_t[]> line, std::size_t length)
{
    if (OnMainThread()) {
        // Queued lines of other threads are written first, so they come before this later line.
        Drain();
        if (writer_ != nullptr)
            writer_->WriteLogMessage(std::move(line), length);
        return;
    }
    MutexLock lock(queueMutex_);
    if (writer_ == nullptr)
        return;
    // The main thread cannot write it now; under the lock, so that the writer stays attached.
    if (mainThreadWaits_ != 0) {
        writer_->WriteLogMessage(std::move(line), length);
        return;
    }
    QueueAndWait({std::move(line), length});
}

void LogHandOver::QueueAndWait(QueuedLine line)
{
    queue_.push_back(std::move(line));
    // Tickets rise one per queued line. Drain and MainThreadWaits add every line they take, in
    // queue order. For example, with takenLines_ at 4 and this ticket 6, a drain of two lines
    // frees this thread.
    const std::uint64_t ticket = ++queuedLines_;
    // Only one Drain is posted until it runs and clears the flag; lines queued meanwhile go with
    // it.
    if (!drainPosted_) {
        drainPosted_ = true;
        QMetaObject::invokeMethod(this, "Drain", Qt::QueuedConnection);
    }
    // Waits with queueMutex_ released, and wakes on every NotifyAll to check its own ticket.
    taken_.Wait(queueMutex_, [this, ticket]() REQUIRES(queueMutex_) { return takenLines_ >= ticket; });
}

void LogHandOver::MainThreadWaits(bool waiting)
{
    {
        MutexLock lock(queueMutex_);
        // A counter, so waits can nest; each true must be matched by a false.
        mainThreadWaits_ += waiting ? 1 : -1;
        // Written now, under the lock under which the other threads write theirs meanwhile, so
        // that no later line of theirs passes a queued one.
        std::deque<QueuedLine> lines;
        lines.swap(queue_);
        WriteLines(lines);
        takenLines_ += lines.size();
    }
    taken_.NotifyAll();
}

std::size_t LogHandOver::QueuedLines() const
{
    MutexLock lock(queueMutex_);
    return queue_.size();
}

void LogHandOver::Drain()
{
    std::deque<QueuedLine> lines;
    {
        MutexLock lock(queueMutex_);
        // The lines are taken under the lock but written outside it, so other threads can queue
        // while the file is written.
        lines.swap(queue_);
        drainPosted_ = false;
    }
    if (lines.empty())
        return;
    WriteLines(lines);
    {
        MutexLock lock(queueMutex_);
        takenLines_ += lines.size();
    }
    taken_.NotifyAll();
}

void LogHandOver::WriteLines(std::deque<QueuedLine>& lines)
{
    // Without a writer the lines are lost, but the callers still count them as taken.
    if (writer_ == nullptr)
        return;
    for (QueuedLine& line : lines)
        writer_->WriteLogMessage(std::move(line.bytes), line.length);
}
