// Waiting for another thread or process without a timed assertion.
#pragma once

#include <chrono>
#include <thread>

namespace quiltarium::test_support {

// Waits for `done()` to become true; false when it does not within `limit` (a bound
// for hung runs, not a measured duration).
template <typename Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace quiltarium::test_support
