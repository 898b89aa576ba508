#pragma once

// A scripted stand-in for the virtual-port control, with the control's interface. The unit tests
// compile the panel and the writer thread against it (it shadows the real header on their include
// path), so that they can set what the application wrote, make reads and writes fail and see
// every line the panel sets. Safe from any thread; events are raised by the test itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>

#include "platform/Convert.h"

enum EventConstants : int {
    veOpenClose = 1,
    veData = 2,
    veDtr = 3,
    veRts = 4,
    veBaud = 5,
    veRtsControl = 14,
};

class EVirtualSerialPortError : public Exception {
public:
    using Exception::Exception;
};

class TFTVirtualSerialPort : public QObject {
public:
    using VCommHandler = std::function<void(QObject* Sender, int EventType, int Value)>;
    using Clock = std::chrono::steady_clock;

    explicit TFTVirtualSerialPort(QObject* parent = nullptr);
    ~TFTVirtualSerialPort() override;

    void CreatePort(int n);
    void RemovePort();
    int ReadArray(std::uint8_t* Data, int BytesToRead, int Timeout);
    std::string Read(int longBytesCount, int longTimeout, int& longBytesRead);
    void WriteArray(const std::uint8_t* data, int count);

    int Cts() const { return cts_.load(); }
    void SetCts(int on);
    int Dcd() const { return dcd_.load(); }
    void SetDcd(int on) { dcd_.store(on); }
    int Dsr() const { return dsr_.load(); }
    void SetDsr(int on) { dsr_.store(on); }
    int Ring() const { return ring_.load(); }
    void SetRing(int on) { ring_.store(on); }
    int InQUsedBytes() const;
    int PortOpened() const { return portOpened.load(); }

    VCommHandler OnVComm;

    // --- The test's side ---
    static std::atomic<bool> failConstruction;  // the next constructions throw
    static std::atomic<TFTVirtualSerialPort*> lastMade;

    std::atomic<int> portOpened{0};
    std::atomic<bool> failCreate{false};
    std::atomic<bool> failReads{false};
    std::atomic<int> writeFailures{0};     // the next this many WriteArray calls throw
    std::atomic<bool> readsTakeNothing{false};  // reads answer 0 bytes and leave the input
    std::atomic<int> ctsWrites{0};
    std::atomic<int> createdPort{0};       // n of the last CreatePort, 0 when none exists
    std::atomic<int> createCalls{0};
    std::atomic<int> removeCalls{0};
    std::atomic<int> readCalls{0};

    void ApplicationWrites(const std::string& bytes);
    std::vector<std::uint8_t> Delivered() const;
    std::vector<Clock::time_point> WriteAttempts() const;
    int WriteCalls() const;

private:
    std::atomic<int> cts_{0};
    std::atomic<int> dcd_{0};
    std::atomic<int> dsr_{0};
    std::atomic<int> ring_{0};

    mutable std::mutex mutex_;
    std::deque<std::uint8_t> input_;                   // guarded by mutex_
    std::vector<std::uint8_t> delivered_;              // guarded by mutex_
    std::vector<Clock::time_point> writeAttempts_;     // guarded by mutex_
    int writeCalls_ = 0;                               // guarded by mutex_
};
