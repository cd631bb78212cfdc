// The rotation lock's events as the tests see them: recorded in order from every
// rotating thread while a LockEvents lives, with a wait for the moment the test
// is after (both rotations waiting, say).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "transform/detail/lock_observer.hpp"

namespace quiltarium::testing {

class LockEvents {
public:
    using Event = rotation_service048::LockEvent;

    LockEvents() {
        rotation_service048::set_lock_observer([this](Event e) {
            std::lock_guard lock(guard_);
            events_.push_back(e);
            changed_.notify_all();
        });
    }
    ~LockEvents() { rotation_service048::set_lock_observer({}); }
    LockEvents(const LockEvents&) = delete;
    LockEvents& operator=(const LockEvents&) = delete;

    std::vector<Event> events() const {
        std::lock_guard lock(guard_);
        return events_;
    }
    // Blocks until `ready(events)` holds and answers the events at that moment.
    template <typename Ready>
    std::vector<Event> wait_for(Ready ready) const {
        std::unique_lock lock(guard_);
        changed_.wait(lock, [&] { return ready(events_); });
        return events_;
    }
    // Blocks until `n` rotations have announced that they wait for the lock.
    std::vector<Event> wait_for_waiting(int n) const {
        return wait_for([n](const std::vector<Event>& seen) { return count(seen, Event::waiting) == n; });
    }

    static int count(const std::vector<Event>& seen, Event event) {
        return static_cast<int>(std::count(seen.begin(), seen.end(), event));
    }
    int count(Event event) const { return count(events(), event); }
    // The most rotations that held the lock at one time.
    int most_holders() const {
        int holders = 0, most = 0;
        for (Event e : events()) {
            if (e == Event::acquired) most = std::max(most, ++holders);
            if (e == Event::released) --holders;
        }
        return most;
    }

private:
    mutable std::mutex guard_;  // guards events_
    mutable std::condition_variable changed_;
    std::vector<Event> events_;
};

}  // namespace quiltarium::testing
