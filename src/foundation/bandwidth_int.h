// Clock seam of the bandwidth limiter, for tests only: the limiter's logic with the clock and
// the sleep passed in, so timing is tested without waiting.
#ifndef VAPRA_BANDWIDTH_INT_H
#define VAPRA_BANDWIDTH_INT_H

#include "vapra_util.h"

// Where the limiter reads the time and how it waits.
class BandwidthClock
{
public:
    virtual ~BandwidthClock() = default;
    virtual void Now(timeval *ptvNow) = 0;
    // Waits uSeconds whole seconds plus uMicros microseconds.
    virtual void Sleep(unsigned int uSeconds, unsigned int uMicros) = 0;
};

// The real clock: gettimeofday, sleep and usleep.
BandwidthClock &Bandwidth_SystemClock();

struct BandwidthLimiterInt {
    static size_t GetAvailableSize(BandwidthLimiter &bl, size_t size, size_t nmemb, BandwidthClock &clock);
    static double TimeDiff(BandwidthLimiter &bl, const timeval &tvNow);
    static void SetLastCountTime(BandwidthLimiter &bl, const timeval &tv);
    static double Reserve(BandwidthLimiter &bl);
    static double Burst(BandwidthLimiter &bl);
};

#endif
