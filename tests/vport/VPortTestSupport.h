#pragma once

// What the panel and writer tests share: the recording log target, an engine whose thread never
// runs (tests set its channels), and a send function that records every call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "mux/CmuxProto.h"
#include "mux/MuxTypes.h"
#include "tests/support/RecordingLog.h"

using support::RecordingLog;

// An engine that is only its channel table: its thread never runs, DLC states are set by the test,
// requests and modem-status bits are read back from the channel records.
class ChannelTableEngine : public CMuxProtocol {
public:
    explicit ChannelTableEngine(LogTarget* form) : CMuxProtocol(form, EngineThread::Hold) {}
    MuxChannel& Channel(int dlci) { return Channels[dlci]; }
    // The module takes up to count bytes of the DLC's ring, as the transmit pass would send them.
    std::string ModuleTakes(int dlci, int count)
    {
        std::string taken(static_cast<std::size_t>(count), '\0');
        taken.resize(static_cast<std::size_t>(Channels[dlci].Tx().Take(reinterpret_cast<std::uint8_t*>(taken.data()), count)));
        Channels[dlci].TxSent += taken.size();
        return taken;
    }
};

// Stands for the engine's write entry. Data is recorded as its text, a break as "<break>" and a
// query as "?"; every call answers `answer`. Data counts as queued on the DLC whose count
// `queuedCount` is, when set.
class SendRecorder {
public:
    bool Write(int dlci, const std::uint8_t* data, int length, int brk)
    {
        if (std::this_thread::get_id() == slowThread.load())
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        MutexLock lock(mutex_);
        lastDlci_ = dlci;
        if (brk != 0) {
            calls_.push_back("<break>");
        } else if (length == 0) {
            calls_.push_back("?");
        } else {
            calls_.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
            if (queuedCount != nullptr)
                *queuedCount += static_cast<std::uint64_t>(length);
        }
        return answer.load();
    }
    PortWriteFunction Function() { return PortWriteFunction::Of<&SendRecorder::Write>(this); }

    std::vector<std::string> Calls() const
    {
        MutexLock lock(mutex_);
        return calls_;
    }
    // The calls that carried data or a break, without the queries.
    std::vector<std::string> Sends() const
    {
        std::vector<std::string> sends = Calls();
        std::erase(sends, "?");
        return sends;
    }
    std::string AllData() const
    {
        std::string all;
        for (const std::string& call : Sends())
            all += call;
        return all;
    }
    int LastDlci() const
    {
        MutexLock lock(mutex_);
        return lastDlci_;
    }
    void Clear()
    {
        MutexLock lock(mutex_);
        calls_.clear();
    }

    std::atomic<bool> answer{true};
    std::atomic<std::thread::id> slowThread{};  // its calls take a while before they are recorded
    std::atomic<std::uint64_t>* queuedCount = nullptr;

private:
    mutable Mutex mutex_;
    std::vector<std::string> calls_ GUARDED_BY(mutex_);
    int lastDlci_ GUARDED_BY(mutex_) = 0;
};
