// Polling with a deadline for the tests that wait on other threads or processes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testwait {

// Polls cond every 10 ms until it holds or iMs pass; the last answer of cond.
inline bool WaitFor(const std::function<bool()> &cond, int iMs = 10000)
{
    auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMs);
    while (std::chrono::steady_clock::now() < tEnd) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

}  // namespace testwait
