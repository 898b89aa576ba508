#pragma once

#include <atomic>
#include <optional>

// RTS handshake played from the pseudo-terminal as it is, for an application that asked for
// RTS/CTS handshake (it has no RTS line): RTS drops while a write to its terminal would block, and
// rises once it has read it down, so that the module is held back instead of its data being
// dropped. A terminal can show room that a write still does not find, so while a write waits for
// room it counts as full.
//
// Threads: a Waiting on any writer's; the rest on the watcher's. No lock: the writers are counted
// in an atomic, the rest is the watcher's alone.
class RtsHandshake {
public:
    // A write waits for room in the terminal for its scope.
    class Waiting {
    public:
        explicit Waiting(RtsHandshake& handshake) : writers_(handshake.writersWaiting_) { writers_.fetch_add(1); }
        ~Waiting() { writers_.fetch_sub(1); }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        std::atomic<int>& writers_;
    };

    // RTS is held off for a full terminal: its room is waited for.
    bool Held() const { return held_; }
    // At an opening and a closing: RTS as the application's opening or closing told it.
    void Reset() { held_ = false; }
    // Looks at the master's terminal: the value of veRts to tell when RTS turns.
    std::optional<int> Play(int master, bool handshake);

private:
    std::atomic<int> writersWaiting_{0};
    bool held_ = false;  // veRts 0 told for the handshake, not yet taken back
};
