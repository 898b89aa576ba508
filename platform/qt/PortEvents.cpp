/*
 * Carries events from any thread to the owner's. Raise queues an event under mutex_, then sets the
 * eventfd, whose notifier runs Dispatch in the owner's event loop. RaiseData folds repeated data
 * events of one port into one.
 */
#include "platform/qt/PortEvents.h"

#include <utility>

#include <QSocketNotifier>

#include "platform/qt/IFTVirtualSerialPort.h"

PortEvents::PortEvents(QObject& owner, Deliver deliver)
    : deliver_(std::move(deliver)), notifier_(new QSocketNotifier(waiting_.Get(), QSocketNotifier::Read, &owner))
{
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { Dispatch(); });
}

PortEvents::~PortEvents()
{
    delete notifier_;  // before its descriptor closes
}

void PortEvents::Raise(std::uint64_t generation, int eventType, int value)
{
    {
        MutexLock queue(mutex_);
        queue_.push_back(Event{generation, eventType, value});
    }
    waiting_.Signal();
}

void PortEvents::RaiseData(std::uint64_t generation)
{
    // For example, the first RaiseData(3) finds 0 and queues an event; a second call before
    // dispatch finds 3 and queues nothing.
    if (dataEventFor_.exchange(generation) != generation)
        Raise(generation, veData, 0);
}

void PortEvents::Dispatch()
{
    // Cleared before draining, so an event raised meanwhile sets the flag again and earns another
    // pass.
    waiting_.Clear();
    for (Event event{}; next(event);) {
        std::uint64_t pending = event.generation;
        // Reset only if it still names this port, so a newer port's tag stays.
        if (event.eventType == veData)
            dataEventFor_.compare_exchange_strong(pending, 0);
        if (current(event))
            deliver_(event);
    }
}

bool PortEvents::next(Event& event)
{
    MutexLock queue(mutex_);
    if (queue_.empty())
        return false;
    event = queue_.front();
    queue_.pop_front();
    return true;
}

bool PortEvents::current(const Event& event) const
{
    return event.generation == kAnyPort || event.generation == generation_.load();
}
