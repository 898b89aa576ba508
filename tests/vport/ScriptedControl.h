#pragma once

// A scripted virtual-port control for the panel and writer tests: the test sets what the
// application wrote and whether it holds the port, makes creates, reads and writes fail, and sees
// every line the panel sets and every byte delivered. Safe from any thread; events are raised by
// the test itself.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Mutex.h"
#include "platform/qt/IFTVirtualSerialPort.h"

class ScriptedControl final : public IFTVirtualSerialPort {
public:
    using Clock = std::chrono::steady_clock;

    void CreatePort(int n) override
    {
        ++createCalls;
        if (failCreate)
            throw EVirtualSerialPortError("COM name taken");
        createdPort = n;
    }
    void RemovePort() override
    {
        ++removeCalls;
        createdPort = 0;
    }

    int ReadArray(std::uint8_t* Data, int BytesToRead, int) override
    {
        ++readCalls;
        if (failReads)
            throw EVirtualSerialPortError("read failed");
        if (readsTakeNothing)
            return 0;
        MutexLock lock(mutex_);
        const int n = std::min(BytesToRead, static_cast<int>(input_.size()));
        std::copy_n(input_.begin(), n, Data);
        input_.erase(input_.begin(), input_.begin() + n);
        int left = n;
        for (int& session : ended_) {
            const int taken = std::min(left, session);
            session -= taken;
            left -= taken;
        }
        return n;
    }
    void WriteArray(const std::uint8_t* data, int count) override
    {
        MutexLock lock(mutex_);
        writeAttempts_.push_back(Clock::now());
        if (writeFailures > 0) {
            --writeFailures;
            throw EVirtualSerialPortError("write failed");
        }
        delivered_.insert(delivered_.end(), data, data + count);
    }

    void SetCts(int on) override
    {
        ++ctsWrites;
        cts_ = on;
    }
    void SetDcd(int on) override { dcd_ = on; }
    void SetDsr(int on) override { dsr_ = on; }
    void SetRing(int on) override { ring_ = on; }
    int Cts() const { return cts_.load(); }
    int Dcd() const { return dcd_.load(); }
    int Dsr() const { return dsr_.load(); }
    int Ring() const { return ring_.load(); }

    int InQUsedBytes() const override
    {
        MutexLock lock(mutex_);
        return static_cast<int>(input_.size());
    }
    int ClosedQUsedBytes() const override
    {
        MutexLock lock(mutex_);
        return ended_.empty() ? 0 : ended_.front();
    }
    bool ClosedSessionTaken() const override
    {
        MutexLock lock(mutex_);
        return ended_.size() != 1 || !leftInTerminal_;
    }
    void DropClosedBytes() override
    {
        MutexLock lock(mutex_);
        if (ended_.empty())
            return;
        input_.erase(input_.begin(), input_.begin() + ended_.front());
        ended_.pop_front();
        leftInTerminal_ = leftInTerminal_ && !ended_.empty();
    }
    int PortOpened() const override
    {
        ++portOpenedReads;
        return portOpened.load();
    }

    // --- The test's side ---
    std::atomic<int> portOpened{0};
    std::atomic<bool> failCreate{false};
    std::atomic<bool> failReads{false};
    std::atomic<int> writeFailures{0};          // the next this many WriteArray calls throw
    std::atomic<bool> readsTakeNothing{false};  // reads answer 0 bytes and leave the input
    std::atomic<int> ctsWrites{0};
    std::atomic<int> createdPort{0};  // n of the last CreatePort, 0 when none exists
    std::atomic<int> createCalls{0};
    std::atomic<int> removeCalls{0};
    std::atomic<int> readCalls{0};
    mutable std::atomic<int> portOpenedReads{0};  // how often anybody asked PortOpened

    void ApplicationWrites(const std::string& bytes)
    {
        MutexLock lock(mutex_);
        input_.insert(input_.end(), bytes.begin(), bytes.end());
    }
    // The session ends: what it wrote and was not read counts as a closed session's. With
    // leftInTerminal, more of it waits in the terminal until LeftOverComes.
    void SessionEnds(bool leftInTerminal = false)
    {
        MutexLock lock(mutex_);
        ended_.push_back(static_cast<int>(input_.size()) - Total());
        leftInTerminal_ = leftInTerminal;
    }
    // The rest of the last ended session comes from the terminal: all of it when last is set.
    void LeftOverComes(const std::string& bytes, bool last)
    {
        MutexLock lock(mutex_);
        input_.insert(input_.begin() + Total(), bytes.begin(), bytes.end());
        ended_.back() += static_cast<int>(bytes.size());
        leftInTerminal_ = !last;
    }
    std::vector<std::uint8_t> Delivered() const
    {
        MutexLock lock(mutex_);
        return delivered_;
    }
    // When each WriteArray came, the failed ones among them.
    std::vector<Clock::time_point> WriteAttempts() const
    {
        MutexLock lock(mutex_);
        return writeAttempts_;
    }

private:
    std::atomic<int> cts_{0};
    std::atomic<int> dcd_{0};
    std::atomic<int> dsr_{0};
    std::atomic<int> ring_{0};

    int Total() const REQUIRES(mutex_)
    {
        int total = 0;
        for (const int session : ended_)
            total += session;
        return total;
    }

    mutable Mutex mutex_;
    std::deque<std::uint8_t> input_ GUARDED_BY(mutex_);
    // Of input_'s first bytes, how many each ended session still in line wrote, oldest first.
    std::deque<int> ended_ GUARDED_BY(mutex_);
    bool leftInTerminal_ GUARDED_BY(mutex_) = false;  // the last of them has more to come
    std::vector<std::uint8_t> delivered_ GUARDED_BY(mutex_);
    std::vector<Clock::time_point> writeAttempts_ GUARDED_BY(mutex_);
};

// Makes a scripted control for a panel and tells the test which one in `made`.
inline std::function<std::unique_ptr<IFTVirtualSerialPort>()> MakeScriptedControl(ScriptedControl*& made)
{
    return [&made] {
        auto control = std::make_unique<ScriptedControl>();
        made = control.get();
        return control;
    };
}
