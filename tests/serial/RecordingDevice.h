#pragma once

// A serial device for tests: every call goes on to a real tty (the simulated module's
// pseudo-terminal), and each line change that reaches it is recorded with its time, the
// modem-line calls that a pseudo-terminal cannot carry out among them. The output queue it
// reports is the test's to set, and the test may have it refuse line changes with an errno of its
// choice. It also tells what the reader has handed on and whether a write is held up, for tests
// to wait on.

#include <atomic>
#include <chrono>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/Mutex.h"
#include "platform/SerialDevice.h"
#include "platform/TtyDevice.h"

namespace serialtest {

struct LineCall {
    enum Kind { Open, FrameFormat, RtsCtsFlow, Dtr, Rts, Close };

    Kind kind;
    std::uint32_t value = 1;  // the rate of FrameFormat; on 1, off 0 for flow and modem lines

    bool operator==(const LineCall&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const LineCall& call)
    {
        static constexpr const char* kNames[] = {"Open", "FrameFormat", "RtsCtsFlow", "Dtr", "Rts", "Close"};
        return out << kNames[call.kind] << ' ' << call.value;
    }
};

// What the devices of one test share with it: the calls of every device made, in order.
class LineRecord {
public:
    using Clock = std::chrono::steady_clock;

    std::vector<LineCall> Calls() const
    {
        MutexLock lock(mutex_);
        return calls_;
    }
    Clock::time_point TimeOf(std::size_t index) const
    {
        MutexLock lock(mutex_);
        return times_.at(index);
    }
    // Line changes for which this answers true are refused from now on, with that errno.
    void RefuseWhen(std::function<bool(const LineCall&)> refuse, int error = EINVAL)
    {
        MutexLock lock(mutex_);
        refuse_ = std::move(refuse);
        error_ = error;
    }
    // Records the call; the errno it is to be refused with, 0 when it goes through.
    int Take(const LineCall& call)
    {
        MutexLock lock(mutex_);
        calls_.push_back(call);
        times_.push_back(Clock::now());
        return refuse_ && refuse_(call) ? error_ : 0;
    }

    std::atomic<std::uint32_t> outQueue{0};  // what every device answers as its output queue
    // The thread that reads, and the bytes of the reads it has handed on: a read's bytes count
    // once the reader is back for its next read, so that their delivery is done.
    std::atomic<pid_t> reader{0};
    std::atomic<std::size_t> handedOn{0};
    // The thread of the last write step; blocked in poll while the far end holds the line up.
    std::atomic<pid_t> writer{0};

private:
    mutable Mutex mutex_;
    std::vector<LineCall> calls_ GUARDED_BY(mutex_);
    std::vector<Clock::time_point> times_ GUARDED_BY(mutex_);
    std::function<bool(const LineCall&)> refuse_ GUARDED_BY(mutex_);
    int error_ GUARDED_BY(mutex_) = 0;
};

class RecordingDevice final : public SerialDevice {
public:
    explicit RecordingDevice(std::shared_ptr<LineRecord> record) : record_(std::move(record)) {}

    std::optional<SysError> Open(std::string_view deviceName) override
    {
        std::optional<SysError> error = tty_.Open(deviceName);
        if (!error) {
            name_ = deviceName;
            record_->Take({LineCall::Open});
        }
        return error;
    }
    void Close() override
    {
        if (tty_.IsOpen())
            record_->Take({LineCall::Close});
        tty_.Close();
    }
    bool IsOpen() override { return tty_.IsOpen(); }
    ReadResult Read(std::uint8_t* buffer, int size, int firstByteTimeoutMs) override
    {
        record_->reader = ::gettid();
        record_->handedOn += lastRead_;
        const ReadResult read = tty_.Read(buffer, size, firstByteTimeoutMs);
        lastRead_ = static_cast<std::size_t>(read.count);
        return read;
    }
    int Write(const std::uint8_t* bytes, int count, int msPerByte) override
    {
        record_->writer = ::gettid();
        return tty_.Write(bytes, count, msPerByte);
    }

    std::optional<SysError> SetFrameFormat(std::uint32_t baud) override
    {
        return Line({LineCall::FrameFormat, baud}, "tcsetattr", [&] { return tty_.SetFrameFormat(baud); });
    }
    std::optional<SysError> SetRtsCtsFlow(bool on) override
    {
        return Line({LineCall::RtsCtsFlow, on ? 1u : 0u}, "tcsetattr", [&] { return tty_.SetRtsCtsFlow(on); });
    }
    std::optional<SysError> SetModemLine(ModemLine line, bool on) override
    {
        const LineCall call{line == ModemLine::Dtr ? LineCall::Dtr : LineCall::Rts, on ? 1u : 0u};
        return Line(call, on ? "TIOCMBIS" : "TIOCMBIC", [&] { return tty_.SetModemLine(line, on); });
    }
    std::uint32_t OutQueueCount() override { return tty_.IsOpen() ? record_->outQueue.load() : 0; }

private:
    // Only what reaches an open device is recorded, as only that reaches the line. A refusal is
    // what a driver answers for a setting it cannot take.
    template <typename PassOn>
    std::optional<SysError> Line(const LineCall& call, const char* operation, PassOn passOn)
    {
        if (!tty_.IsOpen())
            return std::nullopt;
        if (const int error = record_->Take(call))
            return SysError{operation, name_, error};
        return passOn();
    }

    const std::shared_ptr<LineRecord> record_;
    TtyDevice tty_;
    std::string name_;  // as opened; set before any other thread uses the device
    std::size_t lastRead_ = 0;  // the reader's only
};

}  // namespace serialtest
