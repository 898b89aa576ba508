#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>

#include "platform/Mutex.h"
#include "platform/qt/Polling.h"

class QObject;
class QSocketNotifier;

// The virtual-port control's events on their way to the thread that owns the control (the Qt
// main thread): raised on any thread, queued, and delivered in order by that thread's event loop,
// which an eventfd wakes. Each port's events carry the generation it began with; those of a port
// that was removed meanwhile are dropped.
//
// Threads: Raise and RaiseData on any (the watcher, a remover); BeginPort and EndPort on
// CreatePort's and RemovePort's, one at a time; Dispatch on the owner's. mutex_ guards the queue
// alone and is held for no call out: nothing is taken while it is held.
class PortEvents {
public:
    struct Event {
        std::uint64_t generation;
        int eventType;
        int value;
    };
    using Deliver = std::function<void(const Event&)>;

    // Tags the events the control raises itself: never dropped.
    static constexpr std::uint64_t kAnyPort = 0;

    // Delivers through deliver on owner's thread; the notifier is owner's child.
    PortEvents(QObject& owner, Deliver deliver);
    ~PortEvents();
    PortEvents(const PortEvents&) = delete;
    PortEvents& operator=(const PortEvents&) = delete;

    // The generation of a port that begins now.
    std::uint64_t BeginPort() { return generation_.fetch_add(1) + 1; }
    // The events of the port that ends, still on their way, are dropped from now.
    void EndPort() { generation_.fetch_add(1); }

    void Raise(std::uint64_t generation, int eventType, int value) EXCLUDES(mutex_);
    // veData, unless one for the port is on its way already.
    void RaiseData(std::uint64_t generation) EXCLUDES(mutex_);
    // One event at a time, so that a handler that removes the port stops the rest.
    void Dispatch() EXCLUDES(mutex_);

private:
    bool next(Event& event) EXCLUDES(mutex_);
    bool current(const Event& event) const;

    Deliver deliver_;
    EventFd waiting_;  // set while events wait
    QSocketNotifier* notifier_;  // watches waiting_ on the owner's thread
    std::atomic<std::uint64_t> generation_{0};    // counts the ports made
    std::atomic<std::uint64_t> dataEventFor_{0};  // the port whose veData is on its way, 0 when none

    Mutex mutex_;
    std::deque<Event> queue_ GUARDED_BY(mutex_);
};
