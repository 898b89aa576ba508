#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/ThreadAnnotations.h"

// std::mutex and std::shared_mutex as locks that clang's thread-safety analysis knows, so that
// GUARDED_BY and REQUIRES can name them. Neither may be taken again by the thread that holds it.
class CAPABILITY("mutex") Mutex {
public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class CondVar;
    std::mutex mutex_;
};

// Held alone by one thread, or shared by many.
class CAPABILITY("mutex") SharedMutex {
public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }
    void LockShared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void UnlockShared() RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Holds a Mutex, or a SharedMutex alone, from its construction to the end of its scope.
template <typename Lockable>
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Lockable& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~MutexLock() RELEASE() { mutex_.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Lockable& mutex_;
};

// Holds a SharedMutex shared from its construction to the end of its scope.
class SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.LockShared(); }
    ~SharedLock() RELEASE() { mutex_.UnlockShared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SharedMutex& mutex_;
};

// A condition variable over a Mutex. The waits are called with the mutex held and return with it
// held again. The predicate runs with it held too: a lambda that reads what the mutex guards says
// so with REQUIRES(that mutex), as the analysis cannot see where the wait calls it.
class CondVar {
public:
    void NotifyOne() { changed_.notify_one(); }
    void NotifyAll() { changed_.notify_all(); }

    template <typename Predicate>
    void Wait(Mutex& mutex, Predicate ready) REQUIRES(mutex)
    {
        Held held(mutex);
        changed_.wait(held.lock, ready);
    }

    // false when the time ran out and the predicate is still false.
    template <typename Predicate>
    bool WaitFor(Mutex& mutex, std::chrono::milliseconds timeout, Predicate ready) REQUIRES(mutex)
    {
        Held held(mutex);
        return changed_.wait_for(held.lock, timeout, ready);
    }

    template <typename Predicate>
    bool WaitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline, Predicate ready) REQUIRES(mutex)
    {
        Held held(mutex);
        return changed_.wait_until(held.lock, deadline, ready);
    }

private:
    // The caller's hold on the mutex, lent to the wait; the caller keeps it however the wait ends.
    struct Held {
        explicit Held(Mutex& mutex) : lock(mutex.mutex_, std::adopt_lock) {}
        ~Held() { lock.release(); }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

        std::unique_lock<std::mutex> lock;
    };

    std::condition_variable changed_;
};
