// The bandwidth limiter across threads: a rate change waits for a request that sleeps and
// applies from the next request; threads sharing a limiter get the rate between them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bandwidth_int.h"

namespace {

// Fake time shared by threads; a sleep can be held until the test releases it.
class GatedClock : public BandwidthClock
{
public:
    GatedClock() { llUs = 1000000LL * 1000000; }
    void Now(timeval *p) override
    {
        std::lock_guard<std::mutex> g(m);
        p->tv_sec = llUs / 1000000;
        p->tv_usec = llUs % 1000000;
    }
    void Sleep(unsigned int s, unsigned int us) override
    {
        if (bGate.exchange(false)) {
            sleeping.set_value();
            release.get_future().wait();
        }
        std::lock_guard<std::mutex> g(m);
        llUs += (long long)s * 1000000 + us;
        llSlept += (long long)s * 1000000 + us;
    }
    double Slept()
    {
        std::lock_guard<std::mutex> g(m);
        return llSlept / 1e6;
    }
    std::mutex m;
    long long llUs;
    long long llSlept = 0;
    std::atomic<bool> bGate{false};
    std::promise<void> sleeping, release;
};

TEST(BandwidthLimiterThreads, SetBandwidthDuringWaitAppliesFromNextRequest)
{
    BandwidthLimiter bl;
    GatedClock clock;
    bl.SetBandwidth(1024);
    timeval tv;
    clock.Now(&tv);
    BandwidthLimiterInt::SetLastCountTime(bl, tv);

    clock.bGate = true;
    std::future<void> sleepingNow = clock.sleeping.get_future();
    auto first = std::async(std::launch::async,
                            [&] { return BandwidthLimiterInt::GetAvailableSize(bl, 1, 1024, clock); });
    sleepingNow.wait();  // the first request sleeps, holding the limiter

    std::atomic<bool> bSet{false};
    std::thread setter([&] {
        bl.SetBandwidth(4096);
        bSet = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(bSet.load()) << "SetBandwidth must wait for the sleeping request";

    clock.release.set_value();
    EXPECT_EQ(first.get(), 1024u);
    setter.join();
    EXPECT_TRUE(bSet.load());
    EXPECT_NEAR(clock.Slept(), 1.0, 1e-5);  // granted at the old rate

    // The next request from an empty bucket waits one second at the new rate (4096 bytes),
    // not four seconds at the old one.
    EXPECT_EQ(BandwidthLimiterInt::GetAvailableSize(bl, 1, 4096, clock), 4096u);
    EXPECT_NEAR(clock.Slept(), 2.0, 1e-5);
}

TEST(BandwidthLimiterThreads, ThreadsShareOneBudget)
{
    BandwidthLimiter bl;
    GatedClock clock;
    bl.SetBandwidth(1000);
    timeval tv;
    clock.Now(&tv);
    BandwidthLimiterInt::SetLastCountTime(bl, tv);
    const size_t kEach = 5000;
    std::vector<std::thread> threads;
    std::atomic<size_t> total{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            size_t n = 0;
            while (n < kEach)
                n += BandwidthLimiterInt::GetAvailableSize(bl, 1, kEach - n, clock);
            total += n;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(total.load(), 4 * kEach);
    // 20000 bytes at 1000 B/s from an empty bucket: 20 s of fake time in all.
    EXPECT_NEAR(clock.Slept(), 20.0, 1e-3);
}

}  // namespace
