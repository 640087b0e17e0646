// The bandwidth limiter's timing logic through its clock seam: a fake clock that only moves
// when the limiter sleeps, so waits are measured exactly and nothing really sleeps.
#include <gtest/gtest.h>

#include "bandwidth_int.h"

namespace {

class FakeClock : public BandwidthClock
{
public:
    FakeClock()
    {
        tv.tv_sec = 1000000;
        tv.tv_usec = 0;
    }
    void Now(timeval *p) override { *p = tv; }
    void Sleep(unsigned int s, unsigned int us) override
    {
        double d = s + us / 1e6;
        dSlept += d;
        ++iSleeps;
        Advance(d);
    }
    void Advance(double d)
    {
        long long llUs = (long long)tv.tv_sec * 1000000 + tv.tv_usec + (long long)(d * 1e6 + 0.5);
        tv.tv_sec = llUs / 1000000;
        tv.tv_usec = llUs % 1000000;
    }
    timeval tv;
    double dSlept = 0;
    int iSleeps = 0;
};

// A limiter at `rate` whose bucket is empty at the fake clock's current time.
void StartEmpty(BandwidthLimiter &bl, FakeClock &clock, double rate)
{
    bl.SetBandwidth(rate);
    BandwidthLimiterInt::SetLastCountTime(bl, clock.tv);
}

TEST(BandwidthLimiter, UnlimitedAndEmptyRequestsPassAtOnce)
{
    BandwidthLimiter bl;
    FakeClock clock;
    EXPECT_EQ(BandwidthLimiterInt::GetAvailableSize(bl, 1, 1 << 20, clock), (size_t)1 << 20);
    EXPECT_EQ(BandwidthLimiterInt::GetAvailableSize(bl, 7, 3, clock), 3u);
    EXPECT_EQ(BandwidthLimiterInt::GetAvailableSize(bl, 0, 10, clock), 0u);
    EXPECT_EQ(BandwidthLimiterInt::GetAvailableSize(bl, 1, 0, clock), 0u);
    EXPECT_EQ(clock.iSleeps, 0);
    // The real entry point too: rate 0 never sleeps.
    EXPECT_EQ(bl.GetAvailableSize(1, 16384), 16384u);
}

struct CutCase {
    double rate;
    size_t size, nmemb;
    size_t granted;  // items returned
    double waited;   // seconds slept from an empty bucket
};

TEST(BandwidthLimiter, RequestIsCutToAboutOneSecond)
{
    const CutCase cases[] = {
        {1024, 1, 16384, 1024, 1.0},  // cut to one second of data, after a one-second wait
        {1024, 1, 1024, 1024, 1.0},   // empty bucket: about one second
        {1024, 1, 256, 256, 0.25},
        {1024, 100, 50, 10, 1000 / 1024.0},  // ten 100-byte items fit one second
        {1024, 1500, 3, 1, 1500 / 1024.0},   // one item above the per-second rate still passes
        {1024, 4096, 2, 1, 2.0},             // an item larger than the bucket: granted once full
    };
    for (const CutCase &c : cases) {
        BandwidthLimiter bl;
        FakeClock clock;
        StartEmpty(bl, clock, c.rate);
        size_t n = BandwidthLimiterInt::GetAvailableSize(bl, c.size, c.nmemb, clock);
        EXPECT_EQ(n, c.granted) << "size " << c.size << " nmemb " << c.nmemb;
        EXPECT_NEAR(clock.dSlept, c.waited, 2e-6) << "size " << c.size << " nmemb " << c.nmemb;
    }
}

TEST(BandwidthLimiter, IdleBucketHoldsTwoSecondsThenPaces)
{
    BandwidthLimiter bl;
    FakeClock clock;
    StartEmpty(bl, clock, 1024);
    clock.Advance(60);  // a long pause fills the bucket only up to the burst
    EXPECT_EQ(BandwidthLimiterInt::GetAvailableSize(bl, 1, 1024, clock), 1024u);
    EXPECT_EQ(BandwidthLimiterInt::GetAvailableSize(bl, 1, 1024, clock), 1024u);
    EXPECT_EQ(clock.iSleeps, 0);
    // Then 10 further seconds of data take 10 seconds.
    size_t nTotal = 0;
    while (nTotal < 10 * 1024)
        nTotal += BandwidthLimiterInt::GetAvailableSize(bl, 1, 10 * 1024 - nTotal, clock);
    EXPECT_NEAR(clock.dSlept, 10.0, 1e-4);
}

TEST(BandwidthLimiter, PushBackCapsAtTwiceTheRate)
{
    BandwidthLimiter bl;
    FakeClock clock;
    StartEmpty(bl, clock, 1000);
    bl.PushBack(300);
    EXPECT_DOUBLE_EQ(BandwidthLimiterInt::Reserve(bl), 300);
    bl.PushBack(1 << 20);
    EXPECT_DOUBLE_EQ(BandwidthLimiterInt::Reserve(bl), 2000);
    EXPECT_DOUBLE_EQ(BandwidthLimiterInt::Burst(bl), 2000);
    // Pushed-back bytes are granted without a wait.
    EXPECT_EQ(BandwidthLimiterInt::GetAvailableSize(bl, 1, 1000, clock), 1000u);
    EXPECT_EQ(clock.iSleeps, 0);
}

TEST(BandwidthLimiter, SetBandwidthKeepsBucketAndRefillTime)
{
    BandwidthLimiter bl;
    FakeClock clock;
    StartEmpty(bl, clock, 1000);
    bl.PushBack(1500);
    bl.SetBandwidth(500);  // burst shrinks to 1000, content stays until the next refill
    EXPECT_DOUBLE_EQ(BandwidthLimiterInt::Burst(bl), 1000);
    EXPECT_DOUBLE_EQ(BandwidthLimiterInt::Reserve(bl), 1500);
    EXPECT_EQ(BandwidthLimiterInt::GetAvailableSize(bl, 1, 500, clock), 500u);
    EXPECT_DOUBLE_EQ(BandwidthLimiterInt::Reserve(bl), 500);  // refill capped at 1000, minus 500
    bl.SetBandwidth(-5);                                      // nonsense means unlimited, never a negative rate
    EXPECT_EQ(BandwidthLimiterInt::GetAvailableSize(bl, 1, 1 << 20, clock), (size_t)1 << 20);
}

}  // namespace
